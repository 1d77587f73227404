/*
 * Pins how plan JSON becomes lanes, nodes, edges, variables and bridges, and the exact error text
 * for input that is refused. Lanes, nodes, transactions and counters are accepted both as objects
 * and as arrays with the fields in a fixed order. Errors carry a line and column, so the helpers
 * build one-line documents around a fragment, which makes each column the length of a fixed prefix
 * plus an offset into the fragment.
 */
#include "plan/plan_reader.h"

#include <gtest/gtest.h>

namespace velmora::plan {
namespace {

// A plan around one lane given as JSON text.
std::string with_lane(std::string_view lane) {
  // The text before the lane is 24 characters long, so the lane starts at column 25. The five
  // characters of ["L"] therefore end at column 29, where the length error is reported. Changing
  // this prefix shifts every expected column that goes through it.
  return std::string(R"({"run_id":"r1","lanes":[)") + std::string(lane) + R"(],"bridges":[]})";
}

// The extra members follow "variables" directly, so they must begin with a comma. Repeating a
// member that is already here provokes the duplicate error.
std::string lane_with(std::string_view extra_members) {
  return std::string(R"({"lane_id":"L","label":"Lane","nodes":[],"edges":[],"variables":{})") +
         std::string(extra_members) + "}";
}

TEST(PlanReader, ReadsObjectAndPositionalForms) {
  // The unknown member "extra" is skipped with everything nested in it. The positional node n2
  // stops after its config, leaving out the spec.
  const std::string text = R"( {
    "run_id": "run-7", "extra": [{"x": [1, {"y": null}]}],
    "lanes": [{
      "lane_id": "L1", "label": "First",
      "nodes": [
        {"node_id": "n1", "node_type": "script", "label": "S", "config": {"b": 1, "a": [true]},
         "spec": {"props": {"k": "v"}}},
        ["n2", "log", "Log", null]
      ],
      "edges": [["e1", "n1", "output", "n2", "input"]],
      "variables": {"i": 5, "f": 5.0, "d": "5.50", "s": "abc", "dup": 1, "dup": "2"},
      "transactions": [{"id": "t", "name": "T", "mode": "xa"}, ["t2", "T2", "native", 7, "rollback"]],
      "datasets": [["ds", "n1"]],
      "counters": [{"name": "c"}, {"name": "c2", "step": -3, "reset": "session"}, ["c3", 2, {"run": null}]]
    }, ["L2", "Second", [], [], {}]],
    "bridges": [["b1", "L1", "n2", "L2", "n9"]]
  } )";
  auto plan = parse_plan(text);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->run_id, "run-7");
  ASSERT_EQ(plan->lanes.size(), 2u);
  const LanePlan& lane = plan->lanes[0];
  ASSERT_EQ(lane.nodes.size(), 2u);
  // Members keep the order of the input: b stays before a.
  EXPECT_EQ(json::to_compact(lane.nodes[0].config), R"({"b":1,"a":[true]})");
  EXPECT_EQ(json::to_compact(lane.nodes[0].spec), R"({"props":{"k":"v"}})");
  EXPECT_EQ(lane.nodes[1].node_type, "log");
  // A null config is accepted, but leaving config out of a node object is an error. The spec may
  // be left out and then reads as null.
  EXPECT_TRUE(lane.nodes[1].config.is_null());
  EXPECT_TRUE(lane.nodes[1].spec.is_null());
  EXPECT_EQ(lane.edges[0].target_handle, "input");

  // "dup" appears twice but counts once, and the later value wins. That holds for variables only:
  // a repeated struct field such as lanes or nodes is refused.
  EXPECT_EQ(lane.variables.size(), 5u);
  EXPECT_EQ(lane.variables.at("i").kind(), ValueKind::Int);
  EXPECT_EQ(lane.variables.at("f").kind(), ValueKind::Float);
  EXPECT_EQ(value_to_text(lane.variables.at("d")), "5.50");
  EXPECT_EQ(lane.variables.at("s").kind(), ValueKind::String);
  EXPECT_EQ(value_to_text(lane.variables.at("dup")), "2");

  ASSERT_EQ(lane.transactions.size(), 2u);
  // The first transaction leaves out timeout and on_error and gets 30 and an empty text. In the
  // positional one, the fourth element is the timeout and the fifth is on_error.
  EXPECT_TRUE(lane.transactions[0].is_two_phase());
  EXPECT_EQ(lane.transactions[0].timeout, 30u);
  EXPECT_EQ(lane.transactions[0].on_error, "");
  EXPECT_EQ(lane.transactions[1].timeout, 7u);
  EXPECT_EQ(lane.transactions[1].on_error, "rollback");
  EXPECT_EQ(lane.datasets[0].name, "ds");
  EXPECT_EQ(lane.datasets[0].node_id, "n1");
  ASSERT_EQ(lane.counters.size(), 3u);
  // A counter without step or reset counts by 1 and resets per run. The reset can be a plain text
  // or, as in c3, a map with the variant as its key and null as its value.
  EXPECT_EQ(lane.counters[0].step, 1);
  EXPECT_EQ(lane.counters[0].reset, CounterReset::Run);
  EXPECT_EQ(lane.counters[1].step, -3);
  EXPECT_EQ(lane.counters[1].reset, CounterReset::Session);
  EXPECT_EQ(lane.counters[2].step, 2);

  // The first five elements of a positional lane are enough; the lists after them stay empty.
  const LanePlan& second = plan->lanes[1];
  EXPECT_EQ(second.label, "Second");
  EXPECT_TRUE(second.variables.empty() && second.transactions.empty() && second.datasets.empty() &&
              second.counters.empty());
  ASSERT_EQ(plan->bridges.size(), 1u);
  EXPECT_EQ(plan->bridges[0].source_node, "n2");
  EXPECT_EQ(plan->bridges[0].target_node, "n9");
}

TEST(PlanReader, RefusesWithExactTexts) {
  struct Case {
    std::string text;
    // The column depends on the kind of error. A missing field or short array points at the
    // closing bracket, a duplicate at the end of the repeated key, and a wrong scalar at its last
    // character: -1, 2.5 and "30" in the same place give 151, 152 and 153. A wrong map or array
    // points at the character before its opening bracket, so "lanes":{} gives 22, the colon.
    const char* error;
  };
  // Types are not converted: "30" is no u64, 1.0 is no i64, and "Run" does not match run. An array
  // with too few elements gets a length error, but one with too many is reported as trailing
  // characters at the first extra element.
  const Case cases[] = {
      {R"({"run_id":"r","lanes":[]})", "missing field `bridges` at line 1 column 25"},
      {R"({"run_id":"r","lanes":[],"bridges":[],"lanes":[]})", "duplicate field `lanes` at line 1 column 45"},
      {"[\"r\",[]]", "invalid length 2, expected struct Plan with 3 elements at line 1 column 8"},
      {R"(["r",[],[],1])", "trailing characters at line 1 column 12"},
      {R"({"run_id":"r","lanes":[],"bridges":[]} x)", "trailing characters at line 1 column 40"},
      {"\"plan\"", "invalid type: string \"plan\", expected struct Plan at line 1 column 6"},
      {R"({"run_id":5,"lanes":[],"bridges":[]})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"run_id":"r","lanes":{},"bridges":[]})", "invalid type: map, expected a sequence at line 1 column 22"},
      {with_lane(R"(["L"])"), "invalid length 1, expected struct LanePlan with 8 elements at line 1 column 29"},
      {with_lane(R"({"lane_id":"L","label":"x","nodes":[],"edges":[]})"),
       "missing field `variables` at line 1 column 73"},
      {with_lane(R"({"lane_id":"L","label":"x","nodes":[],"edges":[],"variables":[]})"),
       "invalid type: sequence, expected a map at line 1 column 85"},
      {with_lane(lane_with(R"(,"transactions":[{"id":"t","name":"n","mode":"m","timeout":-1}])")),
       "invalid value: integer `-1`, expected u64 at line 1 column 151"},
      {with_lane(lane_with(R"(,"transactions":[{"id":"t","name":"n","mode":"m","timeout":2.5}])")),
       "invalid type: floating point `2.5`, expected u64 at line 1 column 152"},
      {with_lane(lane_with(R"(,"transactions":[{"id":"t","name":"n","mode":"m","timeout":"30"}])")),
       "invalid type: string \"30\", expected u64 at line 1 column 153"},
      {with_lane(lane_with(R"(,"counters":[{"name":"c","step":1.0}])")),
       "invalid type: floating point `1.0`, expected i64 at line 1 column 125"},
      {with_lane(lane_with(R"(,"counters":[{"name":"c","reset":"Run"}])")),
       "unknown variant `Run`, expected `run` or `session` at line 1 column 128"},
      {with_lane(lane_with(R"(,"nodes":[])")), "duplicate field `nodes` at line 1 column 98"},
      {with_lane(lane_with(R"(,"datasets":[["d"]])")),
       "invalid length 1, expected struct DatasetPlan with 2 elements at line 1 column 108"},
      {with_lane(R"({"lane_id":"L","label":"x","nodes":[{}],"edges":[],"variables":{}})"),
       "missing field `node_id` at line 1 column 62"},
      {with_lane(R"({"lane_id":"L","label":"x","nodes":[{"node_id":"n","node_type":"t","label":"l"}],"edges":[],"variables":{}})"),
       "missing field `config` at line 1 column 103"},
      {R"({"run_id":"r","lanes":[],"bridges":[["b","l","n","l"]]})",
       "invalid length 4, expected struct BridgePlan with 5 elements at line 1 column 53"},
  };
  for (const auto& c : cases) {
    auto plan = parse_plan(c.text);
    ASSERT_FALSE(plan.ok()) << c.text;
    EXPECT_EQ(plan.error(), c.error) << c.text;
  }
}

TEST(PlanReader, NestingStopsAt127Levels) {
  // The plan object is level 1, the lanes array 2, the lane 3, nodes 4, the node 5, config 6.
  auto plan_with_config_depth = [](int levels) {
    std::string config(levels, '[');
    config += std::string(levels, ']');
    return with_lane(R"({"lane_id":"L","label":"x","nodes":[{"node_id":"n","node_type":"t","label":"l","config":)" +
                     config + R"(}],"edges":[],"variables":{}})");
  };
  // Five levels enclose the config, so 122 nested arrays reach level 127 and are accepted, while
  // 123 reach 128 and are refused.
  auto ok = parse_plan(plan_with_config_depth(127 - 5));
  EXPECT_TRUE(ok.ok()) << ok.error();
  auto refused = parse_plan(plan_with_config_depth(128 - 5));
  ASSERT_FALSE(refused.ok());
  // Finding the text at position 0 is a prefix test; the column is left open.
  EXPECT_EQ(refused.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace velmora::plan
