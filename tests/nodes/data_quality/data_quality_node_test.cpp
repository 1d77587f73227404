// The data-quality node in a lane: rows scored and passed on in order, the warning without
// active rules, the result member replacing a field in place, reference datasets from a
// materialize node (loaded once, or the lookup's failure), the previous row, progress and
// completion counts, a downstream that stops reading, and the start-up failures.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/node_dispatch.h"
#include "monitor/monitor_event.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Takes one row from its input, then returns and so closes that input.
asio::awaitable<Result<monitor::NodeStats>> dq_take_one(NodeContext ctx, NodePorts ports) {
  monitor::NodeStats stats;
  // The null check comes first because of short-circuiting, and a closed, empty input leaves
  // rows_in at 0.
  if (ports.main_input && co_await ports.main_input->receive()) stats.rows_in = 1;
  co_return stats;
}

// The members in `extra` are written last, so they add to the basic rule or replace its values:
// {"dimension", "conformity"} overrides the default "completeness".
Json dq_rule(const char* id, const char* field, const char* check, Json extra = Json::object()) {
  Json r = {{"id", id}, {"field", field}, {"dimension", "completeness"}, {"check_type", check}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Fixture that wraps the node under test between a row source and a collector, and returns the
// lane's result, rows and stderr text together.
class DataQualityNode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // SetUp runs for each test, while the static flag lives as long as the process, so the node
    // kind is registered a single time.
    static std::once_flag once;
    std::call_once(once, [] { register_test_node_kind("dq_take_one", PortShape::main_in_out, false, dq_take_one); });
  }

  struct Outcome {
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::string err;
  };
  // src -> d -> c; `extra` nodes and edges join the lane (with "ds" published by "m" when set).
  Outcome run_dq(Json rows, Json spec, std::vector<plan::NodePlan> extra = {}, std::vector<plan::EdgePlan> edges = {},
                 bool with_dataset = false) {
    // Tests call this helper more than once, so rows collected by an earlier run must go first.
    sink().clear();
    std::vector<plan::NodePlan> nodes = {node("src", "test_rows", {{"rows", std::move(rows)}}),
                                         node("d", "data_quality", Json::object(), std::move(spec)),
                                         node("c", "test_collector")};
    for (auto& n : extra) nodes.push_back(std::move(n));
    edges.push_back(edge("src", "output", "d", "input"));
    edges.push_back(edge("d", "output", "c", "input"));
    plan::LanePlan l = lane("L", std::move(nodes), std::move(edges));
    // Without this entry the lane declares no dataset, which the undeclared-name case relies on.
    if (with_dataset) l.datasets.push_back({"ds", "m"});
    ::testing::internal::CaptureStderr();
    // The session must run between the start and end of the capture, since the node's warnings and
    // dataset notes are checked in its stderr text.
    auto r = run_session(std::move(l));
    std::string err = ::testing::internal::GetCapturedStderr();
    // Each row becomes one text of name=value pairs joined by commas, in field order, so comparing
    // texts also checks field positions.
    return {std::move(r), rows_text(sink().rows_of("c")), std::move(err)};
  }
};

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(DataQualityNode, WithoutActiveRulesEveryRowScoresOne) {
  const std::string ok = R"({"score":1.0,"valid":true,"level":"ok","repaired":false,"dimensions":{},"issues":[]})";
  // Two ways to have no active rule: an empty list, and a list whose one rule is disabled. The
  // null in the second row would fail that not_null rule if it still ran.
  for (const Json& rules : {Json::array(), Json::array({dq_rule("r", "a", "not_null", {{"enabled", false}})})}) {
    // The prop `x` is there to trigger the note about unused props.
    Outcome o = run_dq(Json::array({{{"a", 1}}, {{"a", nullptr}}}), {{"config", {{"rules", rules}}}, {"props", {{"x", 1}}}});
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, (std::vector<std::string>{"a=1,_dq=" + ok, "a=null,_dq=" + ok}));
    // Two rows went through, so a count of 1 shows that the warning is given per run and not per
    // row.
    EXPECT_EQ(count_of(o.err, "[data_quality][WARN] d: nessuna regola attiva — ogni riga passa con score 1.0\n"), 1u)
        << o.err;
    EXPECT_NE(o.err.find("[spec][data_quality] d: 1 props received, unused: x"), std::string::npos) << o.err;
    // The warning goes to stderr and raises no log event.
    EXPECT_TRUE(node_events<monitor::NodeLog>("d").empty());
  }
}

TEST_F(DataQualityNode, ChecksRepairsAndWritesTheMemberInPlace) {
  const Json config = {
      {"output_field", "q"},
      {"rules", Json::array({dq_rule("n", "name", "not_empty", {{"repair", "set_default"}, {"repair_default", "anon"}}),
                             dq_rule("e", "mail", "is_email", {{"dimension", "conformity"}, {"severity", "warn"}})})}};
  // The first row already has a `q`, whose old value is replaced at the front; the second has
  // none, so the member is appended at the end.
  Outcome o = run_dq(Json::array({{{"q", "old"}, {"name", ""}, {"mail", "x@y.it"}}, {{"name", "Ann"}, {"mail", "bad"}}}),
                     {{"config", config}});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  ASSERT_EQ(o.out.size(), 2u);
  // A repaired failure stays in the issues but counts as passed, hence completeness 1.0 and valid
  // true.
  EXPECT_EQ(o.out[0],
            R"(q={"score":1.0,"valid":true,"level":"ok","repaired":true,"dimensions":{"completeness":1.0,"conformity":1.0},)"
            R"("issues":[{"rule":"n","field":"name","dimension":"completeness","severity":"error",)"
            R"("message":"name: check 'not_empty' failed","repaired":true,"action":"set_default","original":"",)"
            R"("new_value":"anon"}]},name=anon,mail=x@y.it)");
  // One dimension at 1.0 and one at 0.0 average to 0.5. The level is "error" although the single
  // issue is a "warn", because the score itself is too low for a warning.
  EXPECT_EQ(o.out[1],
            R"(name=Ann,mail=bad,q={"score":0.5,"valid":false,"level":"error","repaired":false,)"
            R"("dimensions":{"completeness":1.0,"conformity":0.0},"issues":[{"rule":"e","field":"mail",)"
            R"("dimension":"conformity","severity":"warn","message":"mail: check 'is_email' failed","repaired":false}]})");
}

// The row kept for copy_from_previous is the one after repair. With the raw row, the null in row 4
// would be filled with the empty text of row 3 instead of "A".
TEST_F(DataQualityNode, PreviousRowIsTheRepairedOne) {
  const Json config = {{"rules", Json::array({dq_rule("p", "v", "not_empty", {{"repair", "copy_from_previous"}})})},
                       {"output_field", "_"}};
  Outcome o = run_dq(Json::array({{{"v", ""}}, {{"v", "A"}}, {{"v", ""}}, {{"v", nullptr}}, {{"v", " "}}, {{"v", "B"}}}),
                     {{"config", config}});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  std::vector<std::string> values;
  // Cuts the result member off, leaving the `v` field to compare.
  for (const std::string& r : o.out) values.push_back(r.substr(0, r.find(",_=")));
  // Row 1 has no predecessor and stays empty; rows 3 to 5 (empty, null, blank) all take "A" down
  // the chain; "B" passes the check untouched.
  EXPECT_EQ(values, (std::vector<std::string>{"v=", "v=A", "v=A", "v=A", "v=A", "v=B"}));
}

TEST_F(DataQualityNode, ReferenceDatasetsFromAMaterializeNode) {
  const Json refs = Json::array({{{"code", "IT"}, {"label", "Italia"}}, {{"code", "FR"}, {"label", "Francia"}}});
  // Both rules name the same dataset: the first checks `country` against its `code` values, the
  // second fills a missing `label` from the entry whose key equals `cc`.
  const Json config = {
      {"rules", Json::array({dq_rule("ref", "country", "referential", {{"mat_name", "ds"}, {"ref_field", "code"},
                                                                        {"repair", "set_null"}}),
                             dq_rule("lk", "label", "not_null", {{"mat_name", "ds"}, {"repair", "lookup_from_materialize"},
                                                                 {"repair_field", "cc"}, {"lookup_field", "label"}})})}};
  std::vector<plan::NodePlan> extra = {
      node("refs", "test_rows", {{"rows", refs}}),
      node("m", "materialize", Json::object(),
           Json{{"props", {{"matName", "ds"}, {"matMode", "buffer"}, {"keyField", "code"}}}})};
  std::vector<plan::EdgePlan> edges = {edge("refs", "output", "m", "input")};
  // Row 1 lacks `label`, so cc=FR yields "Francia". Row 2 has a label to keep, but its country XX
  // is not among the codes IT and FR.
  Outcome o = run_dq(Json::array({{{"country", "IT"}, {"cc", "FR"}}, {{"country", "XX"}, {"cc", "IT"}, {"label", "keep"}}}),
                     {{"config", config}}, extra, edges, true);
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  // Two rules use 'ds', yet one load is reported.
  EXPECT_EQ(count_of(o.err, "[data_quality] d: reference dataset 'ds' (2 rows)\n"), 1u) << o.err;
  ASSERT_EQ(o.out.size(), 2u);
  // rfind from position 0 tests for a prefix; the repaired label is appended after `cc` and the
  // score is back at 1.0.
  EXPECT_EQ(o.out[0].rfind(R"(country=IT,cc=FR,label=Francia,_dq={"score":1.0,)", 0), 0u) << o.out[0];
  EXPECT_NE(o.out[0].find(R"("action":"lookup_from_materialize","original":null,"new_value":"Francia"}]})"),
            std::string::npos)
      << o.out[0];
  EXPECT_EQ(o.out[1].rfind(R"(country=null,cc=IT,label=keep,_dq={"score":)", 0), 0u) << o.out[1];
  EXPECT_NE(o.out[1].find(R"("action":"set_null","original":"XX","new_value":null})"), std::string::npos) << o.out[1];

  // A dataset that the lane does not declare fails the node with the lookup's message.
  Json missing = config;
  missing["rules"][0]["mat_name"] = "nope";
  // With the lookup rule off, 'nope' is the one dataset still asked for.
  missing["rules"][1]["enabled"] = false;
  Outcome f = run_dq(Json::array({{{"country", "IT"}}}), {{"config", missing}});
  ASSERT_FALSE(f.result.ok());
  EXPECT_NE(f.result.error().find("Node d failed: dataset 'nope' not declared in this lane."), std::string::npos)
      << f.result.error();
}

// Values run from 1 to 2500 against a maximum of 2000, so the last 500 rows fail the check. They
// are still passed on, and none counts as rejected.
TEST_F(DataQualityNode, ProgressAndCompletionCounts) {
  sink().clear();
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 2500}}),
                             node("d", "data_quality", Json::object(),
                                  {{"config", {{"rules", Json::array({dq_rule("r", "n", "range", {{"max", "2000"}})})}}}}),
                             node("c", "test_collector")},
                            {edge("g", "output", "d", "input"), edge("d", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_EQ(text_field(rows[0], "n"), "1");
  EXPECT_EQ(text_field(rows[2499], "n"), "2500");
  // The node reports after every 1000th row; the event layer may hold back one that follows
  // another too closely, so the first is certain and any other comes at 2000.
  const auto progress = node_events<monitor::NodeProgress>("d");
  ASSERT_GE(progress.size(), 1u);
  ASSERT_LE(progress.size(), 2u);
  EXPECT_EQ(progress[0].rows_in, 1000u);
  // Equal to rows_in, so the report comes after the 1000th row has been sent on.
  EXPECT_EQ(progress[0].rows_out, 1000u);
  EXPECT_EQ(progress[0].rows_rejected, 0u);
  if (progress.size() == 2) EXPECT_EQ(progress[1].rows_in, 2000u);
  const auto done = node_events<monitor::NodeCompleted>("d");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stats.rows_in, 2500u);
  EXPECT_EQ(done[0].stats.rows_out, 2500u);
  EXPECT_EQ(done[0].stats.rows_rejected, 0u);
  EXPECT_TRUE(node_events<monitor::NodeLog>("d").empty());
}

// `t` closes its input after one row. The node must take the closed output as a normal end and
// still report completion.
TEST_F(DataQualityNode, ADownstreamThatStopsReadingEndsTheNodeNormally) {
  sink().clear();
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 20000}}),
                             node("d", "data_quality", Json::object(), {{"config", {{"rules", Json::array()}}}}),
                             node("t", "dq_take_one")},
                            {edge("g", "output", "d", "input"), edge("d", "output", "t", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto done = node_events<monitor::NodeCompleted>("d");
  ASSERT_EQ(done.size(), 1u);
  // The generator offers far more rows than the node should read once its output is closed.
  EXPECT_LT(done[0].stats.rows_in, 20000u);
  // A row may have been read but not delivered when the output closes, so the counts need not be
  // equal.
  EXPECT_LE(done[0].stats.rows_out, done[0].stats.rows_in);
}

TEST_F(DataQualityNode, StartFailures) {
  struct Case {
    const char* name;
    Json spec;
    const char* message;
  };
  // Bounds such as `min` are texts, so the number 5 is refused. The last rule is written out by
  // hand because dq_rule always adds a dimension.
  const Case cases[] = {
      {"no config", Json::object(), "data_quality d: invalid config: invalid type: null, expected struct DqConfig"},
      {"min as a number", {{"config", {{"rules", Json::array({dq_rule("r", "f", "min_length", {{"min", 5}})})}}}},
       "data_quality d: invalid config: invalid type: integer `5`, expected a string"},
      {"missing dimension", {{"config", {{"rules", Json::array({{{"id", "r"}, {"field", "f"}, {"check_type", "x"}}})}}}},
       "data_quality d: invalid config: missing field `dimension`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run_dq(Json::array({{{"a", 1}}}), c.spec);
    ASSERT_FALSE(o.result.ok());
    // The session's error wraps the node's message, so the text is searched for and not compared
    // whole.
    EXPECT_NE(o.result.error().find(std::string("Node d failed: ") + c.message), std::string::npos) << o.result.error();
    EXPECT_TRUE(o.out.empty());
  }

  // run_dq always connects an input, so this lane is built directly with the node alone. Its
  // config is an empty object, not absent, to keep this apart from the "no config" case.
  sink().clear();
  auto r = run_session(lane("L", {node("d", "data_quality", Json::object(), {{"config", Json::object()}})}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("data_quality d requires a connected input"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace velmora::engine::test
