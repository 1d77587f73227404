// The script node in a lane: routing of passed, emitted and rejected rows, generator mode,
// start failures, rule statistics and a downstream that stops reading.
#include <gtest/gtest.h>

#include "engine/node_dispatch.h"
#include "engine/engine_fixture.h"
#include "nodes/script/script_node.h"
#include "plan/row_storage_pool.h"
#include "support/show_value.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::script;

using json::Json;

// Takes one row from its input, then returns and so closes that input.
asio::awaitable<Result<monitor::NodeStats>> take_one(NodeContext ctx, NodePorts ports) {
  monitor::NodeStats stats;
  // A missing port, or a receive that yields nothing, leaves the count at 0.
  if (ports.main_input && co_await ports.main_input->receive()) stats.rows_in = 1;
  co_return stats;
}

// Runs whole lanes and judges the script node from outside, by the rows its collectors hold and
// the events it leaves on the bus.
class ScriptNode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // SetUp runs before each test, so the static flag limits the registration to the first test of
    // the process; the later ones use the kind already registered.
    static std::once_flag once;
    std::call_once(once, [] { register_test_node_kind("test_take_one", PortShape::main_in_out, false, take_one); });
  }

  // The id is fixed to "s", which the edges, the completed("s") lookups and the expected error
  // texts all repeat, so a lane can hold one such node.
  static plan::NodePlan script(Json props) { return node("s", "script", Json::object(), Json{{"props", props}}); }

  // Copies the events into completed_ before searching, so the returned pointer outlives the call.
  // The next call replaces that vector and leaves earlier pointers dangling. Returns null when the
  // node sent no completion event, which is why callers assert on it before reading the stats.
  const monitor::NodeCompleted* completed(const std::string& id) {
    completed_ = events_of_kind<monitor::NodeCompleted>();
    for (const auto& e : completed_) {
      if (e.node_id == id) return &e;
    }
    return nullptr;
  }

  std::vector<monitor::NodeCompleted> completed_;
};

// Expressions are arrays with the tag first and the operands after it: bin("Ne", fld("n"), lit(2))
// gives ["BinaryOp","Ne",["DirectFieldRef","n"],["Literal",2]].
Json lit(Json v) { return Json::array({"Literal", std::move(v)}); }
Json fld(std::string name) { return Json::array({"DirectFieldRef", std::move(name)}); }
Json bin(std::string op, Json l, Json r) { return Json::array({"BinaryOp", std::move(op), std::move(l), std::move(r)}); }

TEST_F(ScriptNode, RoutesPassedEmittedAndRejectedRows) {
  // The generator numbers its rows 1, 2 and 3 in n. Row 1 passes every statement; row 2 breaks the
  // Expect, but warn lets it carry on; row 3 is rejected before it reaches Emit. Emit stands ahead
  // of Assign, so the copy lacks "doubled" and the row that follows has it.
  Json body = Json::array({
      Json::array({"Expect", bin("Ne", fld("n"), lit(2)), "warn", nullptr, "not two"}),
      Json::array({"If", bin("Eq", fld("n"), lit(3)), Json::array({Json::array({"Reject", lit("three")})})}),
      Json::array({"Emit"}),
      Json::array({"Assign", "doubled", bin("Mul", fld("n"), lit(2))}),
      Json::array({"Log", fld("doubled")}),
  });
  // The prop "extra" is not one the script node uses, and the run must still succeed with it.
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 3}}), script({{"body", body}, {"extra", 1}}),
                             node("out", "test_collector"), node("rej", "test_collector")},
                            {edge("g", "output", "s", "input"), edge("s", "output", "out", "input"),
                             edge("s", "reject", "rej", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  // Per row: the emitted copy first, then the row with its new field.
  std::vector<std::string> out;
  for (const plan::Row& row : sink().rows_of("out")) out.push_back(text_field(row, "n") + "/" + text_field(row, "doubled"));
  EXPECT_EQ(out, (std::vector<std::string>{"1/<missing>", "1/2", "2/<missing>", "2/4"}));
  auto rejected = sink().rows_of("rej");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(text_field(rejected[0], "_reject_reason"), "three");
  EXPECT_EQ(int_field(rejected[0], "n"), 3);

  const monitor::NodeCompleted* done = completed("s");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->stats.rows_in, 3u);
  // Emitted copies and passed rows both count: rows 1 and 2 give two each, so 4. The rejected row
  // is counted apart.
  EXPECT_EQ(done->stats.rows_out, 4u);
  EXPECT_EQ(done->stats.rows_rejected, 1u);

  auto rules = events_of_kind<monitor::NodeRuleStats>();
  ASSERT_EQ(rules.size(), 1u);
  // Only the Expect is reported as a rule; the plain Reject statement shows up in rows_rejected
  // alone.
  ASSERT_EQ(rules[0].rules.size(), 1u);
  EXPECT_EQ(rules[0].rules[0].rule, "not two");
  EXPECT_EQ(rules[0].rules[0].action, "warn");
  EXPECT_EQ(rules[0].rules[0].violations, 1u);

  std::vector<std::string> logs;
  for (const auto& e : events_of_kind<monitor::NodeLog>()) {
    EXPECT_EQ(e.target, "panel");
    EXPECT_EQ(e.node_label, "s");
    logs.push_back(fmt::format("{} {} {}", e.level, e.row_num, e.message));
  }
  // Each line holds the level, the row number and the message. Row 2 warns before it logs its
  // doubled value 4, because the Expect comes first in the body. Row 3 has no line, since it was
  // rejected before the Log.
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "info 1 2",
                      "warn 2 rule \"not two\" not met (first time at row 2): expectation not met: not two \u2014 every "
                      "violation is counted in the run summary",
                      "info 2 4",
                  }));
}

TEST_F(ScriptNode, WithoutBodyRowsPassUnchanged) {
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 5}}), script(Json::object()), node("out", "test_collector")},
                            {edge("g", "output", "s", "input"), edge("s", "output", "out", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  auto rows = sink().rows_of("out");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(int_field(rows[4], "n"), 5);
  const monitor::NodeCompleted* done = completed("s");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->stats.rows_in, 5u);
  EXPECT_EQ(done->stats.rows_out, 5u);
  // A script with no rules sends no statistics event at all, rather than one with an empty list.
  EXPECT_TRUE(events_of_kind<monitor::NodeRuleStats>().empty());
}

TEST_F(ScriptNode, GeneratorRunsOnceAndIgnoresItsInput) {
  // Repeat binds its counter to the local i, counting from 1, and Assign copies it into a field so
  // that each emitted row carries it. The closing Reject then applies to the script's own row,
  // which gives two rows out and one rejected.
  Json body = Json::array({
      Json::array({"Repeat", lit(2), "i", Json::array({Json::array({"Assign", "i", Json::array({"FieldRef", "__local", "i"})}),
                                                      Json::array({"Emit"})})}),
      Json::array({"Reject"}),
  });
  for (bool with_input : {true, false}) {
    SCOPED_TRACE(with_input);
    // Both the sink and the bus mark are reset, so that the counts below cover this pass and not
    // the one before it.
    sink().clear();
    mark_ = bus_mark();
    // The blanks around the mode are deliberate: the value is trimmed before it is compared.
    std::vector<plan::NodePlan> nodes = {script({{"body", body}, {"sourceMode", " genera "}}), node("out", "test_collector")};
    std::vector<plan::EdgePlan> edges = {edge("s", "output", "out", "input")};
    if (with_input) {
      nodes.push_back(node("g", "test_generator", {{"rows", 3}}));
      edges.push_back(edge("g", "output", "s", "input"));
    }
    auto r = run_session(lane("L", nodes, edges));
    ASSERT_TRUE(r.ok()) << r.error();
    auto rows = sink().rows_of("out");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(int_field(rows[1], "i"), 2);
    const monitor::NodeCompleted* done = completed("s");
    ASSERT_NE(done, nullptr);
    // Stays 0 even with the generator connected, as ignored rows are not counted as read.
    EXPECT_EQ(done->stats.rows_in, 0u);
    EXPECT_EQ(done->stats.rows_out, 2u);
    EXPECT_EQ(done->stats.rows_rejected, 1u);  // no reject port: counted and dropped
    auto logs = events_of_kind<monitor::NodeLog>();
    ASSERT_EQ(logs.size(), with_input ? 1u : 0u);
    if (with_input) {
      EXPECT_EQ(logs[0].level, "warn");
      // Rows are numbered from 1, so 0 marks a message that belongs to no row.
      EXPECT_EQ(logs[0].row_num, 0u);
      EXPECT_EQ(logs[0].message,
                "Declared as GENERATOR but has an incoming connection: incoming rows are ignored. Disconnect the "
                "edge, or set the node back to 'flow' mode.");
    }
  }
}

TEST_F(ScriptNode, FlowModeWithoutInputRunsOnceOnAnEmptyRow) {
  // With an input, this body would send two rows for each one read, the emitted copy and then the
  // row itself. Without an input the starting row is not passed on, so only the copy arrives.
  Json body = Json::array({Json::array({"Assign", "a", lit(1)}), Json::array({"Emit"})});
  auto r = run_session(lane("L", {script({{"body", body}}), node("out", "test_collector")}, {edge("s", "output", "out", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  auto rows = sink().rows_of("out");
  ASSERT_EQ(rows.size(), 1u);  // the emitted row only
  EXPECT_EQ(int_field(rows[0], "a"), 1);
}

TEST_F(ScriptNode, Failures) {
  struct Case {
    const char* name;
    Json props;
    // Written without the "Node s failed: " prefix, which the comparison below adds.
    std::string error;
    // Tells whether the statistics event is still expected after the failure; of these cases, only
    // a broken Expect brings one.
    bool rule_stats;
  };
  // Row 1 meets n < 2 and row 2 does not. The error action ends the run there, so one violation is
  // counted although row 3 would break the rule too.
  const Json expect_error = Json::array({"Expect", bin("Lt", fld("n"), lit(2)), "error", nullptr, "small"});
  // A null body is refused, whereas a body left out passes rows unchanged. Action names are
  // compared with their case, so "Warn" is unknown.
  const Case cases[] = {
      {"body not a list", {{"body", Json::object()}}, "script s: invalid body: invalid type: map, expected a sequence", false},
      {"body null", {{"body", nullptr}}, "script s: invalid body: invalid type: null, expected a sequence", false},
      {"bad statement", {{"body", Json::array({Json::array({"Skip", 1})})}},
       "script s: invalid body: invalid length 1, expected 0 elements in sequence", false},
      {"unknown action", {{"body", Json::array({Json::array({"Expect", lit(1), "Warn", nullptr, "x"})})}},
       "script s: expect: unknown action \"Warn\" (reject, warn or error)", false},
      {"error statement", {{"body", Json::array({Json::array({"If", bin("Eq", fld("n"), lit(2)), Json::array({Json::array({"Error", lit("boom")})})})})}},
       "script s: boom", false},
      {"expect error", {{"body", Json::array({expect_error})}}, "script s: expectation not met: small", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().clear();
    mark_ = bus_mark();
    auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 3}}), script(c.props), node("out", "test_collector")},
                              {edge("g", "output", "s", "input"), edge("s", "output", "out", "input")}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Node s failed: " + c.error);
    auto rules = events_of_kind<monitor::NodeRuleStats>();
    EXPECT_EQ(rules.size(), c.rule_stats ? 1u : 0u);
    // The size check above does not stop the test when it fails, so the list is tested again
    // before it is indexed.
    if (c.rule_stats && !rules.empty()) {
      EXPECT_EQ(rules[0].rules[0].violations, 1u);
    }
  }
}

TEST_F(ScriptNode, StopsReadingWhenDownstreamCloses) {
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 5000}}), script(Json::object()), node("t", "test_take_one")},
                            {edge("g", "output", "s", "input"), edge("s", "output", "t", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  const monitor::NodeCompleted* done = completed("s");
  ASSERT_NE(done, nullptr);
  // The row count must stay well above what can wait between the nodes, or the script could read
  // everything before it notices the closed output.
  EXPECT_LT(done->stats.rows_in, 5000u);
  // The row whose send finds the output closed has been read but not sent, hence the difference of
  // one.
  EXPECT_EQ(done->stats.rows_out + 1, done->stats.rows_in);
}

TEST_F(ScriptNode, AGeneratorStreamsItsRowsAndStopsWhenDownstreamCloses) {
  // A million rows with nobody reading after the first: the script is let go instead of
  // gathering (or blocking on) the rest.
  Json body = Json::array({Json::array({"Repeat", lit(1000000), "i",
                                        Json::array({Json::array({"Assign", "i", Json::array({"FieldRef", "__local", "i"})}),
                                                     Json::array({"Emit"})})})});
  auto r = run_session(lane("L", {script({{"body", body}, {"sourceMode", "genera"}}), node("t", "test_take_one")},
                            {edge("s", "output", "t", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  const monitor::NodeCompleted* done = completed("s");
  ASSERT_NE(done, nullptr);
  // How many rows were sent before the close was noticed varies from run to run, so only bounds
  // are checked. The first row was taken, so at least one went out.
  EXPECT_GE(done->stats.rows_out, 1u);
  EXPECT_LT(done->stats.rows_out, 1000000u);
}

// Three nested loops of a million passes: the script never returns to the scheduler by itself.
Json endless_body() {
  // The null stands where other loops name their counter, so none is bound. The innermost body is
  // empty, so no Emit offers a place to stop, and the three levels together make 10^18 passes.
  Json inner = Json::array({Json::array({"Repeat", lit(1000000), nullptr, Json::array()})});
  Json middle = Json::array({Json::array({"Repeat", lit(1000000), nullptr, inner})});
  return Json::array({Json::array({"Repeat", lit(1000000), nullptr, middle})});
}

TEST_F(ScriptNode, TheTimeLimitEndsALoopingScript) {
  // In flow mode the single row from g starts the loop; in generator mode that input is ignored
  // and the script starts by itself. The limit has to work on both paths.
  for (const char* mode : {"flusso", "genera"}) {
    SCOPED_TRACE(mode);
    mark_ = bus_mark();
    auto r = run_session(lane("L",
                              {node("g", "test_generator", {{"rows", 1}}),
                               node("s", "script", advanced({{"maxRunSec", "1"}}),
                                    Json{{"props", {{"body", endless_body()}, {"sourceMode", mode}}}}),
                               node("out", "test_collector")},
                              {edge("g", "output", "s", "input"), edge("s", "output", "out", "input")}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("timed out after 1 s (Advanced \u2192 Max run time)"), std::string::npos) << r.error();
  }
}

TEST_F(ScriptNode, ATerminationRequestEndsALoopingScript) {
  // Cancelled before the session starts, so the test depends on no timing. The script has to
  // notice the request from inside its loops, as it would not finish them otherwise.
  token_.cancel();
  auto r = run_session(lane("L", {script({{"body", endless_body()}, {"sourceMode", "genera"}}), node("out", "test_collector")},
                            {edge("s", "output", "out", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("script s: stopped by a termination request"), std::string::npos) << r.error();
}

TEST_F(ScriptNode, AGeneratorKeepsItsRowsInOrderAcrossBatches) {
  // Its rows are filled into spent value lists when the pool has some: here wider ones, with
  // texts where the generator puts a number, a null and a text of another length.
  std::vector<plan::Row> spent;
  for (int k = 0; k < 300; ++k) {
    std::vector<plan::Value> values;
    values.reserve(24);  // room for any spare fields the process's merges ask for
    // Each old value sits where another kind must go: "old text" under the number i, "x" under the
    // null, "older text" under the shorter "new". The fourth, "y", has no counterpart in the
    // three-field rows and must not show up in them.
    for (const char* text : {"old text", "x", "older text", "y"}) values.push_back(plan::Value::string(text));
    spent.emplace_back(plan::build_row_schema({"a", "b", "c", "d"}), std::move(values));
  }
  std::vector<std::vector<plan::Value>> none;
  plan::row_storage_pool().take(none, 0, 4);  // spent lists keep their first four values
  plan::row_storage_pool().give_back(spent);
  // Each of the 1000 passes emits one row and the closing Skip adds none, so exactly 1000 arrive.
  Json body = Json::array({Json::array({"Repeat", lit(1000), "i",
                                        Json::array({Json::array({"Assign", "i", Json::array({"FieldRef", "__local", "i"})}),
                                                     Json::array({"Assign", "none", lit(nullptr)}),
                                                     Json::array({"Assign", "t", lit("new")}),
                                                     Json::array({"Emit"})})}),
                           Json::array({"Skip"})});
  auto r = run_session(lane("L", {script({{"body", body}, {"sourceMode", "genera"}}), node("out", "test_collector")},
                            {edge("s", "output", "out", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  auto rows = sink().rows_of("out");
  ASSERT_EQ(rows.size(), 1000u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The type is shown along with the value, so a text left over from a spent list could not pass
    // for the new number or null. The counter starts at 1, hence k + 1, and comparing by position
    // also proves the order.
    ASSERT_EQ(testing::show_fields(rows[k]), fmt::format("i=Int:{},none=Null:,t=String:new", k + 1));
  }
}

}  // namespace
}  // namespace velmora::engine::test
