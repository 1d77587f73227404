/*
 * Reads a plan from JSON text directly into the plan structs, keeping raw JSON only for node
 * configs and specs. Each struct has a static table of member names and reader functions that
 * read_record works from, and list_member nests one record type inside another, from plan to lanes
 * to nodes and edges. All readers share one PullReader, so each must consume exactly its own value
 * before it returns. An error is handed up through every level and ends the whole parse.
 */
#include "plan/plan_reader.h"

#include <array>

#include "plan/struct_reader.h"

namespace velmora::plan {

namespace {

using json::PullReader;
using Token = PullReader::Token;

// The member pointer is a template argument, so each instantiation is a plain function that fits
// the constexpr member tables. The value is stored as it came, with no check of its type.
template <class T, json::Json T::*M>
Result<void> any_member(PullReader& r, T& out) {
  auto v = r.read_value();
  if (!v) return std::move(v).take_error();
  out.*M = std::move(*v);
  return {};
}

// ReadOne reads a single element. The member is assigned only after the whole list has been read,
// so a failing element leaves it as it was.
template <class T, class E, std::vector<E> T::*M, Result<E> (*ReadOne)(PullReader&)>
Result<void> list_member(PullReader& r, T& out) {
  auto list = read_list<E, ReadOne>(r);
  if (!list) return std::move(list).take_error();
  out.*M = std::move(*list);
  return {};
}

// A value that read_u64 refuses fails the parse; it does not fall back to the default of 30.
Result<void> timeout_member(PullReader& r, TransactionPlan& out) {
  auto n = r.read_u64();
  if (!n) return std::move(n).take_error();
  out.timeout = *n;
  return {};
}

// The step is read as a signed number and its range is not checked, so 0 and negative steps are
// stored as given.
Result<void> step_member(PullReader& r, CounterPlan& out) {
  auto n = r.read_i64();
  if (!n) return std::move(n).take_error();
  out.step = *n;
  return {};
}

// Both written forms of the reset end up here, and the match is exact: "Run" is an error.
Result<CounterReset> counter_reset_named(PullReader& r, std::string_view name) {
  if (name == "run") return CounterReset::Run;
  if (name == "session") return CounterReset::Session;
  return r.error(json::unknown_variant(name, {"run", "session"}));
}

// "run" / "session", or the one-member object form {"run": null}.
Result<CounterReset> parse_counter_reset(PullReader& r) {
  // peek leaves the token in place, so the branch it selects can still read the string or open the
  // object itself.
  auto t = r.peek();
  if (!t) return std::move(t).take_error();
  if (*t == Token::String) {
    auto s = r.read_string();
    if (!s) return std::move(s).take_error();
    return counter_reset_named(r, *s);
  }
  if (*t != Token::BeginObject) return r.unexpected_type("enum CounterReset");
  if (auto b = r.begin_object(); !b) return std::move(b).take_error();
  auto key = r.next_key();
  if (!key) return std::move(key).take_error();
  // No key means that the object has already ended: {} names no variant.
  if (!*key) return r.error(json::invalid_type("map", "enum CounterReset"));
  auto reset = counter_reset_named(r, **key);
  if (!reset) return reset;
  if (auto unit = r.read_null(); !unit) return std::move(unit).take_error();
  // This call must find the end of the object. It also steps past the closing brace, so skipping
  // it would leave the reader inside the object, and a second member, as in {"run": null,
  // "session": null}, is an error.
  auto end = r.next_key();
  if (!end) return std::move(end).take_error();
  if (*end) return r.error(json::invalid_type("map", "enum CounterReset"));
  return reset;
}

Result<void> reset_member(PullReader& r, CounterPlan& out) {
  auto reset = parse_counter_reset(r);
  if (!reset) return std::move(reset).take_error();
  out.reset = *reset;
  return {};
}

Result<void> variables_member(PullReader& r, LanePlan& out) {
  auto vars = read_lane_variables(r);
  if (!vars) return std::move(vars).take_error();
  out.variables = std::move(*vars);
  return {};
}

Result<EdgePlan> parse_edge_plan(PullReader& r) {
  static constexpr std::array<MemberReader<EdgePlan>, 5> members{{
      {"edge_id", true, text_member<EdgePlan, &EdgePlan::edge_id>},
      {"source_node", true, text_member<EdgePlan, &EdgePlan::source_node>},
      {"source_handle", true, text_member<EdgePlan, &EdgePlan::source_handle>},
      {"target_node", true, text_member<EdgePlan, &EdgePlan::target_node>},
      {"target_handle", true, text_member<EdgePlan, &EdgePlan::target_handle>},
  }};
  return read_record<EdgePlan>(r, {"struct EdgePlan", "struct EdgePlan with 5 elements"}, members);
}

// config is marked true and spec false: a node without a spec still parses and keeps a null
// document, and the failure comes only when read_node_spec is given it.
Result<NodePlan> parse_node_plan(PullReader& r) {
  static constexpr std::array<MemberReader<NodePlan>, 5> members{{
      {"node_id", true, text_member<NodePlan, &NodePlan::node_id>},
      {"node_type", true, text_member<NodePlan, &NodePlan::node_type>},
      {"label", true, text_member<NodePlan, &NodePlan::label>},
      {"config", true, any_member<NodePlan, &NodePlan::config>},
      {"spec", false, any_member<NodePlan, &NodePlan::spec>},
  }};
  return read_record<NodePlan>(r, {"struct NodePlan", "struct NodePlan with 5 elements"}, members);
}

// The two members marked false have defaults in the struct, a timeout of 30 and an empty on_error.
// The mode is stored as written, since any text other than "xa" means a native group.
Result<TransactionPlan> parse_transaction_plan(PullReader& r) {
  static constexpr std::array<MemberReader<TransactionPlan>, 5> members{{
      {"id", true, text_member<TransactionPlan, &TransactionPlan::id>},
      {"name", true, text_member<TransactionPlan, &TransactionPlan::name>},
      {"mode", true, text_member<TransactionPlan, &TransactionPlan::mode>},
      {"timeout", false, timeout_member},
      {"on_error", false, text_member<TransactionPlan, &TransactionPlan::on_error>},
  }};
  return read_record<TransactionPlan>(r, {"struct TransactionPlan", "struct TransactionPlan with 5 elements"},
                                      members);
}

Result<DatasetPlan> parse_dataset_plan(PullReader& r) {
  static constexpr std::array<MemberReader<DatasetPlan>, 2> members{{
      {"name", true, text_member<DatasetPlan, &DatasetPlan::name>},
      {"node_id", true, text_member<DatasetPlan, &DatasetPlan::node_id>},
  }};
  return read_record<DatasetPlan>(r, {"struct DatasetPlan", "struct DatasetPlan with 2 elements"}, members);
}

Result<CounterPlan> parse_counter_plan(PullReader& r) {
  static constexpr std::array<MemberReader<CounterPlan>, 3> members{{
      {"name", true, text_member<CounterPlan, &CounterPlan::name>},
      {"step", false, step_member},
      {"reset", false, reset_member},
  }};
  return read_record<CounterPlan>(r, {"struct CounterPlan", "struct CounterPlan with 3 elements"}, members);
}

}  // namespace

Result<LaneVariables> read_lane_variables(PullReader& r) {
  auto t = r.peek();
  if (!t) return std::move(t).take_error();
  // Checked before begin_object so that a value of another type is reported as "a map" being
  // expected.
  if (*t != Token::BeginObject) return r.unexpected_type("a map");
  if (auto b = r.begin_object(); !b) return std::move(b).take_error();
  LaneVariables vars;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::move(key).take_error();
    // The missing key marks the end of the object, so an empty object gives an empty map.
    if (!*key) return vars;
    auto v = r.read_value();
    if (!v) return std::move(v).take_error();
    // A name given twice keeps its last value: {"a": 1, "a": 2} leaves a made from 2. With emplace
    // the first one would stay.
    vars.insert_or_assign(std::move(**key), lane_variable_from_json(std::move(*v)));
  }
}

Result<BridgePlan> parse_bridge_plan(PullReader& r) {
  static constexpr std::array<MemberReader<BridgePlan>, 5> members{{
      {"bridge_id", true, text_member<BridgePlan, &BridgePlan::bridge_id>},
      {"source_lane", true, text_member<BridgePlan, &BridgePlan::source_lane>},
      {"source_node", true, text_member<BridgePlan, &BridgePlan::source_node>},
      {"target_lane", true, text_member<BridgePlan, &BridgePlan::target_lane>},
      {"target_node", true, text_member<BridgePlan, &BridgePlan::target_node>},
  }};
  return read_record<BridgePlan>(r, {"struct BridgePlan", "struct BridgePlan with 5 elements"}, members);
}

// Node ids in edges and datasets are stored as plain text and not compared with the lane's nodes,
// so a reference to an absent node passes through here. The same holds for the lane and node ids
// of bridges.
Result<LanePlan> parse_lane_plan(PullReader& r) {
  static constexpr std::array<MemberReader<LanePlan>, 8> members{{
      {"lane_id", true, text_member<LanePlan, &LanePlan::lane_id>},
      {"label", true, text_member<LanePlan, &LanePlan::label>},
      {"nodes", true, list_member<LanePlan, NodePlan, &LanePlan::nodes, parse_node_plan>},
      {"edges", true, list_member<LanePlan, EdgePlan, &LanePlan::edges, parse_edge_plan>},
      {"variables", true, variables_member},
      {"transactions", false,
       list_member<LanePlan, TransactionPlan, &LanePlan::transactions, parse_transaction_plan>},
      {"datasets", false, list_member<LanePlan, DatasetPlan, &LanePlan::datasets, parse_dataset_plan>},
      {"counters", false, list_member<LanePlan, CounterPlan, &LanePlan::counters, parse_counter_plan>},
  }};
  return read_record<LanePlan>(r, {"struct LanePlan", "struct LanePlan with 8 elements"}, members);
}

Result<Plan> parse_plan(std::string_view text) {
  static constexpr std::array<MemberReader<Plan>, 3> members{{
      {"run_id", true, text_member<Plan, &Plan::run_id>},
      {"lanes", true, list_member<Plan, LanePlan, &Plan::lanes, parse_lane_plan>},
      {"bridges", true, list_member<Plan, BridgePlan, &Plan::bridges, parse_bridge_plan>},
  }};
  PullReader r(text);
  auto plan = read_record<Plan>(r, {"struct Plan", "struct Plan with 3 elements"}, members);
  if (!plan) return plan;
  // read_record stops at the end of the plan object, so finish has to judge what follows it; if
  // that fails, the plan already read is dropped and the error returned.
  if (auto end = r.finish(); !end) return std::move(end).take_error();
  return plan;
}

}  // namespace velmora::plan
