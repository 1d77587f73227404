// The aggregate node: grouping (null groups, values of different kinds with one text), the
// output row's layout, having, ordering, the limit, the dataset source, the failures, the
// summary line and the completion figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/aggregate/aggregate_node.h"
#include "nodes/expr_ir.h"
#include "support/show_value.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Six rows that make three groups by region. Int 1 and the text "1" fall together with total 10 +
// 5 = 15; "b" has 2.5 and a Null amount, total 2.5; the Null and the missing region share a group
// with 1 + 2 = 3. Without grouping the total is 20.5. The expected values of most tests below rest
// on these numbers and on the order of the rows.
const Json kSales = Json::array({{{"region", 1}, {"amt", 10}},
                                 {{"region", "b"}, {"amt", "2.5"}},
                                 {{"region", "1"}, {"amt", 5}},
                                 {{"region", nullptr}, {"amt", 1}},
                                 {{"amt", 2}},
                                 {{"region", "b"}, {"amt", nullptr}}});

// Leaves out filter and separator, so functions built here rely on the defaults for both.
Json fn(const char* field, const char* name, const char* alias) { return {{"field", field}, {"fn", name}, {"alias", alias}}; }

// Runs the node inside a real session, src -> a -> c, so the tests see what a lane would: the rows
// that reach the collector, the figures, the log events and the text on standard error.
class AggregateNode : public EngineTest {
 protected:
  // What one session left behind. The result may hold an error, in which case the other members
  // are still filled with whatever was sent or printed before the failure.
  struct Outcome {
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::string err;
    std::vector<std::string> warnings;
  };
  // The props and the structured config go to node "a" side by side in its envelope, as a plan
  // delivers them. Without with_output the node has no outgoing edge, and out stays empty.
  Outcome aggregate(Json rows, Json props, Json config, bool with_output = true) {
    // Tests call this repeatedly in a loop, so rows collected from an earlier case must be dropped
    // first.
    sink().clear();
    std::vector<plan::NodePlan> nodes = {node("src", "test_rows", {{"rows", std::move(rows)}}),
                                         node("a", "aggregate", Json::object(),
                                              Json{{"props", std::move(props)}, {"config", std::move(config)}})};
    std::vector<plan::EdgePlan> edges = {edge("src", "output", "a", "input")};
    if (with_output) {
      nodes.push_back(node("c", "test_collector"));
      edges.push_back(edge("a", "output", "c", "input"));
    }
    ::testing::internal::CaptureStderr();
    auto r = run_session(lane("L", std::move(nodes), std::move(edges)));
    // Ending the capture here also gives standard error back to the test before any expectation
    // can print.
    Outcome o{std::move(r), {}, ::testing::internal::GetCapturedStderr(), {}};
    for (const plan::Row& row : sink().rows_of("c")) o.out.push_back(velmora::testing::show_fields(row));
    for (const auto& log : node_events<monitor::NodeLog>("a")) {
      if (log.level == "warn") o.warnings.push_back(log.message);
    }
    return o;
  }
};

TEST_F(AggregateNode, GroupsAndTheirRows) {
  // The count has an empty field and so counts rows, including the "b" row whose amount is Null: n
  // is 2 there although only one value is summed.
  const Json count_sum = {{"functions", {fn("", "count", "n"), fn("amt", "sum", "total")}}};
  struct Case {
    const char* name;
    Json props;
    Json config;
    std::vector<std::string> out;
  };
  // A row holds the group-by fields first and then the aliases. The group shows the value it was
  // first seen with, hence region=Int:1 for Int 1 and the text "1". In the case with clashing
  // aliases the rows are grouped by region and amt, and the results overwrite those two in place:
  // the first group shows region=10, its largest amt, and amt=1, its count. Ascending order by
  // total gives 2.5, 3, 15, so a limit of 2 leaves "b" and Null. The having case keeps 15 and 3,
  // since 2.5 is not above 2.6.
  const Case cases[] = {
      {"Int 1 and text 1 are one group; missing and Null are one group", {{"group_by", "region"}}, count_sum,
       {"region=Int:1,n=Int:2,total=Int:15", "region=String:b,n=Int:2,total=Decimal:2.5",
        "region=Null:,n=Int:2,total=Int:3"}},
      {"exclude leaves the missing and Null keys out", {{"group_by", "region"}, {"nullGroups", "exclude"}}, count_sum,
       {"region=Int:1,n=Int:2,total=Int:15", "region=String:b,n=Int:2,total=Decimal:2.5"}},
      {"no group-by: one row of aliases", Json::object(), count_sum, {"n=Int:6,total=Decimal:20.5"}},
      {"an alias named like a group-by field takes its place",
       {{"group_by", "region, amt"}},
       {{"functions", {fn("", "count", "amt"), fn("amt", "max", "region")}}},
       {"region=Int:10,amt=Int:1", "region=Decimal:2.5,amt=Int:1", "region=Int:5,amt=Int:1",
        "region=Int:1,amt=Int:1", "region=Int:2,amt=Int:1", "region=Null:,amt=Int:1"}},
      {"ties keep their first-seen order", {{"group_by", "region"}, {"orderBy", "n desc"}, {"orderDir", "asc"}},
       {{"functions", {fn("", "count", "n")}}},
       {"region=Int:1,n=Int:2", "region=String:b,n=Int:2", "region=Null:,n=Int:2"}},
      {"a suffix beats orderDir; Null first descending", {{"group_by", "region"}, {"orderBy", "`region` desc"}},
       {{"functions", {fn("", "count", "n")}}},
       {"region=Null:,n=Int:2", "region=String:b,n=Int:2", "region=Int:1,n=Int:2"}},
      {"orderDir desc applies to keys without a suffix",
       {{"group_by", "region"}, {"orderBy", "total"}, {"orderDir", " DESC "}}, count_sum,
       {"region=Int:1,n=Int:2,total=Int:15", "region=Null:,n=Int:2,total=Int:3",
        "region=String:b,n=Int:2,total=Decimal:2.5"}},
      {"limit after the sort", {{"group_by", "region"}, {"orderBy", "total"}, {"limit", 2}}, count_sum,
       {"region=String:b,n=Int:2,total=Decimal:2.5", "region=Null:,n=Int:2,total=Int:3"}},
      {"a limit that is no number sends all", {{"group_by", "region"}, {"limit", "x"}}, count_sum,
       {"region=Int:1,n=Int:2,total=Int:15", "region=String:b,n=Int:2,total=Decimal:2.5",
        "region=Null:,n=Int:2,total=Int:3"}},
      {"having sees the aliases; Null drops the group",
       {{"group_by", "region"}},
       {{"functions", {fn("amt", "sum", "total")}},
        {"having", {{"kind", "BinaryOp"}, {"op", "Gt"}, {"left", field_ref("total")}, {"right", literal(2.6)}}}},
       {"region=Int:1,total=Int:15", "region=Null:,total=Int:3"}},
      {"having with the text FALSE keeps every group", {{"group_by", "region"}},
       {{"functions", {fn("amt", "min", "m")}}, {"having", literal("FALSE")}},
       {"region=Int:1,m=Int:5", "region=String:b,m=Decimal:2.5", "region=Null:,m=Int:1"}},
      {"a filter per function",
       {{"group_by", "region"}},
       {{"functions",
         {fn("amt", "sum", "all"),
          {{"field", "amt"}, {"fn", "sum"}, {"alias", "big"},
           {"filter", {{"kind", "BinaryOp"}, {"op", "Gte"}, {"left", field_ref("amt")}, {"right", literal(5)}}}}}}},
       {"region=Int:1,all=Int:15,big=Int:15", "region=String:b,all=Decimal:2.5,big=Null:",
        "region=Null:,all=Int:3,big=Null:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = aggregate(kSales, c.props, c.config);
    // The statistics are read from the result below, which is possible only when the session
    // succeeded.
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(o.warnings.empty());
    const monitor::NodeStats& s = o.result.value().at("a");
    // Every input row counts here, also those whose group is later excluded, dropped by having or
    // cut off by the limit. rows_out counts only what was sent.
    EXPECT_EQ(s.rows_in, 6u);
    EXPECT_EQ(s.rows_out, c.out.size());
    // The group count in the summary line is the number after having and the limit: the limit case
    // reports 2 groups and not 3. The line is searched for because standard error may hold other
    // output of the session.
    EXPECT_NE(o.err.find(fmt::format("[aggregate] a: 6 rows → {} groups\n", c.out.size())), std::string::npos) << o.err;
  }
}

// SQL would return one row with a count of 0 here. This node creates a group only when a row
// arrives, so it sends nothing, yet it still completes once and prints its summary.
TEST_F(AggregateNode, EmptyInputGivesNoRowEvenWithoutGroupBy) {
  Outcome o = aggregate(Json::array(), Json::object(), {{"functions", {fn("", "count", "n")}}});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(o.result.value().at("a").rows_in, 0u);
  EXPECT_EQ(o.result.value().at("a").rows_out, 0u);
  EXPECT_NE(o.err.find("[aggregate] a: 0 rows → 0 groups\n"), std::string::npos) << o.err;
  EXPECT_EQ(node_events<monitor::NodeCompleted>("a").size(), 1u);
}

TEST_F(AggregateNode, OrderByAFieldNotInTheResultWarnsOnceAndKeepsTheOrder) {
  // amt exists in the input but not in the result rows, which hold only region and n. It is
  // therefore reported together with zz, whose "desc" suffix is stripped, in a single warning. The
  // valid key n is 2 in every group and moves nothing.
  Outcome o = aggregate(kSales, {{"group_by", "region"}, {"orderBy", "amt, n, zz desc"}},
                        {{"functions", {fn("", "count", "n")}}});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.out.size(), 3u);
  EXPECT_EQ(o.warnings, (std::vector<std::string>{"Order by: field(s) not in the result: amt, zz — they do not affect "
                                                  "the order (use the group-by fields or the aliases)"}));
}

TEST_F(AggregateNode, WithoutAnOutputTheRowsAreDrained) {
  // All three groups are still produced and counted although no edge takes them away.
  Outcome o = aggregate(kSales, {{"group_by", "region"}}, {{"functions", {fn("", "count", "n")}}}, false);
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.result.value().at("a").rows_out, 3u);
}

TEST_F(AggregateNode, Failures) {
  struct Case {
    Json props;
    Json config;
    std::string message;
  };
  // The messages stand here without the "Node a failed: " that the session puts in front. The
  // input edge is connected in each of these cases, so the dataset errors come from the
  // materialize setting alone.
  const Case cases[] = {
      {Json::object(), {{"functions", Json::array()}},
       "aggregate a: no aggregation function. Open the Mapping tab and add at least one."},
      {Json::object(), nullptr,
       "aggregate a: invalid structured config (functions/having): invalid type: null, expected struct AggConfigStruct"},
      {{{"dataSource", "materialize"}}, {{"functions", {fn("", "count", "n")}}},
       "aggregate a: 'Materialize' source without a dataset name. Select it in the panel."},
      {{{"dataSource", "materialize"}, {"materializeName", "nope"}}, {{"functions", {fn("", "count", "n")}}},
       "dataset 'nope' not declared in this lane."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = aggregate(kSales, c.props, c.config);
    ASSERT_FALSE(o.result.ok());
    // rfind with position 0 tests whether the error starts with this text, which leaves room for
    // further text after it.
    EXPECT_EQ(o.result.error().rfind("Node a failed: " + c.message, 0), 0u) << o.result.error();
    EXPECT_TRUE(o.out.empty());
  }
  // Flow mode without an input.
  auto r = run_session(lane("L", {node("a", "aggregate", Json::object(),
                                       Json{{"props", {{"dataSource", "Materialize"}}},
                                            {"config", {{"functions", {fn("", "count", "n")}}}}})}));
  // The mode is compared with its case: "Materialize" is not "materialize", so the node runs in
  // flow mode and misses its input, with no complaint about a dataset name.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("aggregate a: no connected input. Connect a flow, or choose a Materialize dataset."),
            std::string::npos)
      << r.error();
}

TEST_F(AggregateNode, DatasetSourceReadsAfterTheInputEnds) {
  // src -> m (publishes ds) ; trigger -> a (rows discarded), a reads ds.
  plan::LanePlan l =
      lane("L",
           {node("src", "test_rows", {{"rows", kSales}}),
            node("m", "materialize", Json::object(), Json{{"props", {{"matName", "ds"}, {"matMode", "buffer"}}}}),
            node("trigger", "test_rows", {{"rows", Json::array({{{"region", "zz"}, {"amt", 100}}})}}),
            node("a", "aggregate", Json::object(),
                 Json{{"props", {{"dataSource", "materialize"}, {"materializeName", "ds"}, {"group_by", "region"}}},
                      {"config", {{"functions", {fn("amt", "sum", "total")}}}}}),
            node("c", "test_collector")},
           {edge("src", "output", "m", "input"), edge("trigger", "output", "a", "input"),
            edge("a", "output", "c", "input")});
  // Declares the dataset and the node that publishes it. Without this entry the name would fail as
  // not declared in this lane.
  l.datasets.push_back({"ds", "m"});
  ::testing::internal::CaptureStderr();
  auto r = run_session(std::move(l));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> out;
  for (const plan::Row& row : sink().rows_of("c")) out.push_back(velmora::testing::show_fields(row));
  // Equal to the result of feeding the rows directly. Had the trigger's row been aggregated too, a
  // fourth group "zz" with 100 would appear.
  EXPECT_EQ(out, (std::vector<std::string>{"region=Int:1,total=Int:15", "region=String:b,total=Decimal:2.5",
                                           "region=Null:,total=Int:3"}));
  // Counts the six rows read from the dataset, not the one discarded from the trigger.
  EXPECT_EQ(r.value().at("a").rows_in, 6u);
  EXPECT_NE(err.find("[aggregate] a: reads the dataset 'ds' (6 rows)\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::engine::test
