// The window node in a lane: partitions in first-seen order, the stable order inside each
// one, its lines and warning, the dataset source, refusals, progress and an early close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Runs whole lanes that contain a window node and checks the rows that reach the collector, the
// lines on standard error, the node's counts and its monitor events. Most tests go through the
// fixture's window(), which wires src to w to c and returns all that a run produced, with configs
// built by windows() and window_fn(). Tests that need a dataset, a generator or a different
// neighbour build their own lane. window() clears the sink before each run, but the events of
// earlier runs in the same test stay visible.
Json windows(Json list) { return Json{{"windows", std::move(list)}}; }
// Covers entries that need only these three keys. Entries with a condition, or written as an array
// by position, are spelled out where they are used.
Json window_fn(const char* fn, const char* field, const char* out) {
  return Json{{"fn", fn}, {"field", field}, {"output_field", out}};
}
// The default config of most runs. The number restarts at 1 in each partition, so the collected
// rows show both where a partition begins and the order inside it.
const Json kRowNumber = windows({window_fn("row_number", "", "rn")});

class WindowNode : public EngineTest {
 protected:
  // The result is handed back unchecked, so that successful runs and refusals can share the same
  // path.
  struct Outcome {
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::string err;
  };
  // src -> w -> c
  Outcome window(Json rows, Json props, Json config = kRowNumber, plan::LaneVariables variables = {}) {
    sink().clear();
    plan::LanePlan l = lane("L",
                            {node("src", "test_rows", {{"rows", std::move(rows)}}),
                             node("w", "window", Json::object(), Json{{"props", std::move(props)}, {"config", std::move(config)}}),
                             node("c", "test_collector")},
                            {edge("src", "output", "w", "input"), edge("w", "output", "c", "input")});
    l.variables = std::move(variables);
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    // The capture ends before any check runs, so messages from failing checks still reach the real
    // standard error.
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(r), rows_text(sink().rows_of("c")), std::move(err)};
  }
};

// The partition key compares by text, with a missing field, Null and "" all equal. It still keeps
// the fields apart: ("x", "y") and ("xy", "") would be the same key if the texts were simply
// joined.
TEST_F(WindowNode, PartitionsAndOrder) {
  struct Case {
    const char* name;
    Json rows;
    Json props;
    std::vector<std::string> out;
  };
  // k=2 arrives first, so its partition comes out first although 1 is the smaller key.
  const Json akb = Json::array({{{"id", "A"}, {"k", 2}}, {{"id", "B"}, {"k", 1}}, {{"id", "C"}, {"k", 2}}});
  // Two rows hold a Null t and one has no t at all. The ids tell the Null rows apart, which shows
  // that all three keep their arrival order in both directions.
  const Json ts = Json::array({{{"t", 2}}, {{"t", nullptr}, {"id", 1}}, {{"t", 1}}, {{"u", 0}}, {{"t", 3}},
                               {{"t", nullptr}, {"id", 2}}});
  // A direction written after the field wins over orderDir, and orderDir may be in capitals.
  // Number texts sort by value next to numbers, so "10" follows 9, and the other texts come after
  // them by bytes, where "B" precedes "b".
  const Case cases[] = {
      {"partitions in first-seen order", akb, {{"partitionBy", "k"}}, {"id=A,k=2,rn=1", "id=C,k=2,rn=2", "id=B,k=1,rn=1"}},
      {"one partition without partitionBy", akb, Json::object(), {"id=A,k=2,rn=1", "id=B,k=1,rn=2", "id=C,k=2,rn=3"}},
      {"Int 7 and text 7 share a partition",
       Json::array({{{"k", 7}}, {{"k", 8}}, {{"k", "7"}}}), {{"partitionBy", "k"}}, {"k=7,rn=1", "k=7,rn=2", "k=8,rn=1"}},
      {"missing, Null and empty text share a partition",
       Json::array({{{"k", ""}}, {{"j", 1}}, {{"k", nullptr}}, {{"k", "x"}}}), {{"partitionBy", "k"}},
       {"k=,rn=1", "j=1,rn=2", "k=null,rn=3", "k=x,rn=1"}},
      {"two partition fields", Json::array({{{"a", "x"}, {"b", "y"}}, {{"a", "xy"}, {"b", ""}}, {{"a", "x"}, {"b", "y"}}}),
       {{"partitionBy", "a, b"}}, {"a=x,b=y,rn=1", "a=x,b=y,rn=2", "a=xy,b=,rn=1"}},
      {"ascending: Null and missing last, in arrival order", ts, {{"orderBy", "t"}},
       {"t=1,rn=1", "t=2,rn=2", "t=3,rn=3", "t=null,id=1,rn=4", "u=0,rn=5", "t=null,id=2,rn=6"}},
      {"descending by suffix: Null and missing first", ts, {{"orderBy", "t desc"}, {"orderDir", "asc"}},
       {"t=null,id=1,rn=1", "u=0,rn=2", "t=null,id=2,rn=3", "t=3,rn=4", "t=2,rn=5", "t=1,rn=6"}},
      {"descending by direction", Json::array({{{"t", 1}}, {{"t", 2}}}), {{"orderBy", "t"}, {"orderDir", "DESC"}},
       {"t=2,rn=1", "t=1,rn=2"}},
      {"numbers and number texts by value, other texts by bytes",
       Json::array({{{"t", "10"}}, {{"t", 9}}, {{"t", "b"}}, {{"t", 2.5}}, {{"t", "B"}}}), {{"orderBy", "t"}},
       {"t=2.5,rn=1", "t=9,rn=2", "t=10,rn=3", "t=B,rn=4", "t=b,rn=5"}},
      {"ties keep arrival order", Json::array({{{"t", 1}, {"id", 1}}, {{"t", 0}}, {{"t", 1}, {"id", 2}}}),
       {{"orderBy", "t"}}, {"t=0,rn=1", "t=1,id=1,rn=2", "t=1,id=2,rn=3"}},
      {"order inside each partition", Json::array({{{"k", 1}, {"t", 5}}, {{"k", 2}, {"t", 9}}, {{"k", 1}, {"t", 4}}}),
       {{"partitionBy", "k"}, {"orderBy", "t"}}, {"k=1,t=4,rn=1", "k=1,t=5,rn=2", "k=2,t=9,rn=1"}},
      {"an existing field is replaced in place", Json::array({{{"rn", "x"}, {"a", 1}}}), Json::object(), {"rn=1,a=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = window(c.rows, c.props);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    // Each expected line stands for one input row, so this also checks that the node neither drops
    // nor adds rows.
    EXPECT_EQ(o.result.value().at("w").rows_in, c.out.size());
    EXPECT_EQ(o.result.value().at("w").rows_out, c.out.size());
  }
}

TEST_F(WindowNode, FunctionsOverSortedPartitions) {
  // Group a arrives with t 3, 1, 2. Only after sorting do the amounts run 1, -1, 5 and give the
  // sums 1, 0, 5.
  const Json rows = Json::array({{{"g", "a"}, {"t", 3}, {"amt", 5}}, {{"g", "b"}, {"t", 1}, {"amt", 2}},
                                 {{"g", "a"}, {"t", 1}, {"amt", 1}}, {{"g", "a"}, {"t", 2}, {"amt", -1}}});
  // The right side reads a lane variable, so the condition works only if the node passes the
  // lane's variables on to the function. With floor at 0 the amounts 1, -1, 5 give the streak 1,
  // 0, 1.
  const Json positive = {{"kind", "BinaryOp"}, {"op", "Gt"},
                         {"left", {{"kind", "FieldRef"}, {"input", "row"}, {"field", "amt"}}},
                         {"right", {{"kind", "FunctionCall"}, {"name", "var"},
                                    {"args", {{{"kind", "Literal"}, {"value", "floor"}}}}}}};
  // The last entry is an array read by position: function, field and output come first, and the
  // seventh place holds the default that lead gives to the last row of each partition.
  Json config = windows({window_fn("cumsum", "amt", "run"), window_fn("lag", "amt", "prev"),
                         {{"fn", "streak"}, {"output_field", "up"}, {"expr", positive}},
                         Json::array({"lead", "t", "next", nullptr, nullptr, nullptr, "end"})});
  plan::LaneVariables vars;
  vars.emplace("floor", plan::Value::integer(0));
  Outcome o = window(rows, {{"partitionBy", "g"}, {"orderBy", "t"}}, config, vars);
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.out, (std::vector<std::string>{
                       "g=a,t=1,amt=1,run=1,prev=null,up=1,next=2",
                       "g=a,t=2,amt=-1,run=0,prev=1,up=0,next=3",
                       "g=a,t=3,amt=5,run=5,prev=-1,up=1,next=end",
                       "g=b,t=1,amt=2,run=2,prev=null,up=1,next=end",
                   }));
}

TEST_F(WindowNode, LinesAndTheOrderWarning) {
  const Json rows = Json::array({{{"k", 1}, {"t", 1}}, {{"k", 2}}, {{"k", 1}, {"t", 0}}});
  // j is in no row either, but the warning covers only the order fields. t is not reported,
  // because some rows have it.
  Outcome o = window(rows, {{"partitionBy", "k, j"}, {"orderBy", "zz, t, yy"}, {"extra", 1}});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  // The n is literal: with partition fields the line gives no count, while the run without them
  // below says 1.
  EXPECT_NE(o.err.find("[window] w: 3 rows loaded from the flow (n partitions by [\"k\", \"j\"])\n"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[spec][window] w: 3 props received, unused: extra\n"), std::string::npos) << o.err;
  // Once per run, though the second partition lacks t too.
  std::vector<std::string> warnings;
  for (const auto& log : node_events<monitor::NodeLog>("w")) {
    EXPECT_EQ(log.level, "warn");
    EXPECT_EQ(log.target, "panel");
    warnings.push_back(log.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Order by: field(s) not found in the rows: zz, yy — they do not affect the order"}));
  // The unknown fields leave the order to t alone, which puts t=0 before t=1 in the first
  // partition.
  EXPECT_EQ(o.out, (std::vector<std::string>{"k=1,t=0,rn=1", "k=1,t=1,rn=2", "k=2,rn=1"}));

  Outcome single = window(Json::array({{{"a", 1}}}), Json::object());
  EXPECT_NE(single.err.find("[window] w: 1 rows loaded from the flow (1 partitions by [])\n"), std::string::npos)
      << single.err;
  // Events of both runs are visible here, so a single one proves that the second run, which has no
  // order field, added no warning.
  EXPECT_TRUE(node_events<monitor::NodeLog>("w").size() == 1u);  // the first run's only
}

TEST_F(WindowNode, AnEmptyInputCompletesWithoutLookingAtTheFunctions) {
  // The function name is unknown on purpose. With one row such a name fails the node, as Refusals
  // checks; with none it is not looked at.
  Outcome o = window(Json::array(), {{"partitionBy", "k"}}, windows({window_fn("no_such_fn", "", "x")}));
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.err.find("rows loaded from the flow"), std::string::npos) << o.err;
  // The node still reports its completion, once and with zero counts.
  auto done = node_events<monitor::NodeCompleted>("w");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stats.rows_in, 0u);
  EXPECT_EQ(done[0].stats.rows_out, 0u);
}

TEST_F(WindowNode, Refusals) {
  struct Case {
    const char* name;
    Json rows;
    Json props;
    Json config;
    std::string message;
  };
  // Cases with an empty row list show that the config and the source are checked even when no row
  // arrives. The last two need a row, because the functions themselves are looked at only then. A
  // "windows" list among the props is not used: it has to be in the config.
  const Case cases[] = {
      {"null config with complete props", Json::array(), {{"partitionBy", "k"}}, nullptr,
       "window w: invalid structured config (windows): invalid type: null, expected struct WindowConfig"},
      {"bad entry", Json::array(), Json::object(), windows({{{"fn", "lag"}}}),
       "window w: invalid structured config (windows): missing field `output_field`"},
      {"no function", Json::array(), Json::object(), windows(Json::array()),
       "window w: no function configured. Open the Mapping tab and add at least one window function."},
      {"windows only among the props", Json::array(), {{"windows", Json::array({window_fn("row_number", "", "x")})}},
       Json::object(), "window w: no function configured. Open the Mapping tab and add at least one window function."},
      {"dataset without a name", Json::array(), {{"dataSource", "materialize"}}, kRowNumber,
       "window w: 'Materialize' source without a dataset name. Select it in the panel."},
      {"undeclared dataset", Json::array(), {{"dataSource", "materialize"}, {"materializeName", "nope"}}, kRowNumber,
       "dataset 'nope' not declared in this lane. Publish the Materialize node in the lane (Configuration tab) and check "
       "the name."},
      {"unknown function", Json::array({{{"a", 1}}}), Json::object(), windows({window_fn("Row_number", "", "x")}),
       "window: unknown function 'Row_number'"},
      {"streak without condition", Json::array({{{"a", 1}}}), Json::object(), windows({window_fn("streak", "a", "x")}),
       "window: the streak function requires a condition (field 'Streak condition')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = window(c.rows, c.props, c.config);
    ASSERT_FALSE(o.result.ok());
    // The session puts the node's id in front, so the table holds only the node's own message.
    EXPECT_EQ(o.result.error(), "Node w failed: " + c.message);
  }
  // window() always connects an input, so the case without one needs its own lane.
  auto r = run_session(lane("L", {node("w", "window", Json::object(), Json{{"config", kRowNumber}})}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node w failed: window w: no connected input. Connect a flow, or choose a Materialize dataset as source.");
}

TEST_F(WindowNode, DatasetSource) {
  struct Case {
    const char* source;
    std::vector<std::string> out;
  };
  // "Materialize" with a capital reads the flow.
  const Case cases[] = {
      {"materialize", {"k=a,n=1,rn=1", "k=a,n=3,rn=2", "k=b,n=2,rn=1"}},
      {"Materialize", {"f=1,rn=1", "f=2,rn=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    sink().clear();
    // Both sources are present at once: feed fills the dataset through m with three rows, and src
    // sends two rows straight to w. The collected rows therefore show which one was read. The flow
    // rows lack k and so share one partition.
    plan::LanePlan l = lane(
        "L",
        {node("feed", "test_rows", {{"rows", Json::array({{{"k", "a"}, {"n", 1}}, {{"k", "b"}, {"n", 2}}, {{"k", "a"}, {"n", 3}}})}}),
         node("m", "materialize", Json::object(), Json{{"props", {{"matName", "ds"}}}}),
         node("src", "test_rows", {{"rows", Json::array({{{"f", 1}}, {{"f", 2}}})}}),
         node("w", "window", Json::object(),
              Json{{"props", {{"dataSource", c.source}, {"materializeName", "ds"}, {"partitionBy", "k"}}},
                   {"config", kRowNumber}}),
         node("c", "test_collector")},
        {edge("feed", "output", "m", "input"), edge("src", "output", "w", "input"), edge("w", "output", "c", "input")});
    // Ties the name "ds" to the node that fills it. Without this entry the lane would refuse the
    // name as not declared.
    l.datasets.push_back({"ds", "m"});
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rows_text(sink().rows_of("c")), c.out);
    // Only the dataset case expects three rows. Each of the two source lines must then appear in
    // its own case and be absent from the other.
    const bool dataset = c.out.size() == 3;
    EXPECT_EQ(err.find("[window] w: reads the dataset 'ds' (3 rows)\n") != std::string::npos, dataset) << err;
    EXPECT_EQ(err.find("[window] w: 2 rows loaded from the flow") != std::string::npos, !dataset) << err;
    EXPECT_EQ(r.value().at("w").rows_in, c.out.size());
  }
}

// The monitor also limits progress per node in time, so only the rows-out reading is pinned.
TEST_F(WindowNode, ProgressCountsRowsOut) {
  sink().clear();
  auto r = run_session(lane("L",
                            {node("src", "test_generator", {{"rows", 2500}}),
                             node("w", "window", Json::object(), Json{{"config", kRowNumber}}), node("c", "test_collector")},
                            {edge("src", "output", "w", "input"), edge("w", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  auto progress = node_events<monitor::NodeProgress>("w");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    // The node has taken in its whole input before it sends anything on, so each progress event
    // already shows the full 2500 rows in, while rows out still grows.
    EXPECT_EQ(p.rows_in, 2500u);
    EXPECT_GE(p.rows_out, 1u);
    EXPECT_LE(p.rows_out, 2500u);
    EXPECT_GT(p.throughput_rps, 0.0);
  }
  EXPECT_EQ(sink().rows_of("c").size(), 2500u);
  EXPECT_EQ(r.value().at("w").rows_out, 2500u);
}

TEST_F(WindowNode, AClosedDownstreamEndsTheNodeNormally) {
  // The node after w has an unknown kind, so the run as a whole fails, but the error must not name
  // w.
  auto r = run_session(lane("L",
                            {node("src", "test_generator", {{"rows", 5000}}),
                             node("w", "window", Json::object(), Json{{"config", kRowNumber}}), node("gone", "no_such_kind")},
                            {edge("src", "output", "w", "input"), edge("w", "output", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("Node w"), std::string::npos) << r.error();
  auto done = node_events<monitor::NodeCompleted>("w");
  ASSERT_EQ(done.size(), 1u);
  // All the input was read, yet fewer rows went out, because the output closed while the node was
  // still sending. It counts as completed all the same.
  EXPECT_EQ(done[0].stats.rows_in, 5000u);
  EXPECT_LT(done[0].stats.rows_out, 5000u);
}

}  // namespace
}  // namespace velmora::engine::test
