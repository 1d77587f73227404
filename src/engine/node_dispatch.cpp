/*
 * Runs one attempt of a node: the node type selects a kind, the kind's port shape decides which
 * ports move from the context into NodePorts, and the kind's body is then awaited with both.
 * Missing required ports and unknown kinds end the attempt with an error before any body runs.
 * Ports the shape does not hand over stay in the run_node frame for the whole attempt. The kind
 * table is shared by the process behind a reader-writer lock.
 */
#include "engine/node_dispatch.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/fan_out.h"
#include "engine/main_ports.h"
namespace velmora::engine {
namespace {

using S = PortShape;

// The kinds of the list, found by their exact text; test kinds own their definition.
struct KindTable {
  std::shared_mutex mutex;
  // Keys are views, so the text behind each must live as long as the table.
  std::unordered_map<std::string_view, const NodeKindDefinition*> entries;
  // Held by pointer because entries refers to both the text and the definition inside each pair,
  // whose addresses must not change when the vector grows.
  std::vector<std::unique_ptr<std::pair<std::string, NodeKindDefinition>>> test_kinds;

  KindTable() {
    for (const NodeKindDefinition& k : node_kinds()) entries.emplace(k.kind, &k);
  }
};

KindTable& kind_table() {
  static KindTable* table = new KindTable();  // never destroyed: late node tasks may look up
  return *table;
}

Error unsupported(std::string_view kind) {
  return make_error(fmt::format("Unsupported node type: {}", kind));
}

// An empty refusal_word falls back to the kind's own text; the word "sink" and node "n4" give
// "sink n4 requires a connected input".
Error requires_input(const NodeKindDefinition& kind, const std::string& node_id) {
  std::string_view word = kind.refusal_word.empty() ? kind.kind : kind.refusal_word;
  return make_error(fmt::format("{} {} requires a connected input", word, node_id));
}

// The member "config" of the spec envelope; null when there is none.
json::Json spec_config(const json::Json& spec) {
  // A null result makes both tmap id lists empty, so such a node gets no lookups and a single main
  // output.
  if (!spec.is_object()) return nullptr;
  auto it = spec.find("config");
  return it == spec.end() ? json::Json(nullptr) : *it;
}

// The port leaves the map, so a later pick of "any remaining port" cannot return it, and asking
// twice for one name gives none the second time.
std::optional<PortReceiver> take_named_input(InputPorts& inputs, const std::string& name) {
  auto it = inputs.find(name);
  if (it == inputs.end()) return std::nullopt;
  PortReceiver r = std::move(it->second);
  inputs.erase(it);
  return r;
}

std::optional<PortSender> take_named_output(OutputPorts& outputs, const std::string& name) {
  auto it = outputs.find(name);
  if (it == outputs.end()) return std::nullopt;
  PortSender s = std::move(it->second);
  outputs.erase(it);
  return s;
}

// Lookup inputs, main input and outputs list of a tmap node.
Result<void> prepare_tmap(const NodeContext& ctx, InputPorts& inputs, OutputPorts& outputs,
                          NodePorts& ports) {
  json::Json config = spec_config(ctx.settings_json);
  // Lookups are taken before the main input, because take_main_input may fall back to any port
  // left and could otherwise pick a lookup.
  for (const std::string& id : list_lookup_input_ids(config)) {
    if (auto r = take_named_input(inputs, id)) {
      ports.lookup_inputs.push_back(std::move(*r));
    } else {
      // Reads as an input that has already ended.
      auto [sender, receiver] = PortChannel::create(placeholder_capacity);
      // The placeholder keeps positions in step with the config: for lookups a and b with only b
      // connected, index 0 is the ended input and index 1 is b. Its sender goes out of scope at
      // the end of this block.
      ports.lookup_inputs.push_back(std::move(receiver));
    }
  }
  ports.main_input = take_named_input(inputs, "input_main");
  if (!ports.main_input) ports.main_input = take_main_input(inputs);
  if (!ports.main_input) {
    return make_error(fmt::format("tmap {} requires a connected main input", ctx.node_id()));
  }
  std::vector<std::string> output_ids = list_output_ids(config);
  for (const std::string& id : output_ids) {
    auto s = take_named_output(outputs, id);
    // Outputs also keep the config's positions; an unconnected or repeated id gets a drain, so
    // every index has a sender.
    ports.output_list.push_back(s ? std::move(*s) : spawn_drain_channel<plan::Row>());
  }
  // Without configured outputs the list still gets one entry, the main output or a drain.
  if (output_ids.empty()) {
    auto s = take_main_output(outputs);
    ports.output_list.push_back(s ? std::move(*s) : spawn_drain_channel<plan::Row>());
  }
  return {};
}

// "input_main" first, then the ports named by union_inputs, then the rest by name.
Result<void> prepare_union(const NodeContext& ctx, InputPorts& inputs, OutputPorts& outputs,
                           NodePorts& ports) {
  ports.main_output = take_main_output(outputs);
  if (!ports.main_output) {
    return make_error(fmt::format("union {} requires a connected output", ctx.node_id()));
  }
  if (auto r = take_named_input(inputs, "input_main")) {
    ports.ordered_inputs.emplace_back("input_main", std::move(*r));
  }
  if (ctx.config.is_object()) {
    auto listed = ctx.config.find("union_inputs");
    if (listed != ctx.config.end() && listed->is_array()) {
      for (const json::Json& element : *listed) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        const std::string& name = id->get_ref<const std::string&>();
        // Names that are not connected, or were already taken, are skipped without a placeholder,
        // unlike tmap lookups.
        if (auto r = take_named_input(inputs, name)) ports.ordered_inputs.emplace_back(name, std::move(*r));
      }
    }
  }
  // Names are collected first because taking a port erases it from the map being walked. Sorting
  // makes the order repeatable: inputs c, a, b and input_main with union_inputs [b] give
  // input_main, b, a, c.
  std::vector<std::string> rest;
  for (const auto& [name, receiver] : inputs) rest.push_back(name);
  std::sort(rest.begin(), rest.end());
  for (const std::string& name : rest) {
    ports.ordered_inputs.emplace_back(name, std::move(*take_named_input(inputs, name)));
  }
  if (ports.ordered_inputs.empty()) {
    ports.main_output.reset();
    return make_error(fmt::format("union {}: no connected flow", ctx.node_id()));
  }
  return {};
}

// Moves the ports the shape hands over from the held maps into `ports`. The maps keep what
// the body does not get.
Result<void> prepare_ports(const NodeKindDefinition& kind, NodeContext& ctx, InputPorts& inputs,
                           OutputPorts& outputs, std::optional<BridgeOutEnd>& bridge_out,
                           std::optional<BridgeInEnd>& bridge_in, NodePorts& ports) {
  const std::string& id = ctx.node_id();
  // Shapes that return from this first switch do their own input handling, so requires_input is
  // not consulted for them; the others share the main input step below.
  switch (kind.shape) {
    case S::tmap:
      return prepare_tmap(ctx, inputs, outputs, ports);
    case S::union_inputs:
      return prepare_union(ctx, inputs, outputs, ports);
    case S::bridge_in:
      if (!bridge_in) return make_error(fmt::format("bridge_in {}: bridge_id not found", id));
      ports.bridge_in = std::move(bridge_in);
      // Moving from an optional leaves it engaged, so the reset is what marks the end as handed
      // over.
      bridge_in.reset();
      ports.main_output = take_main_output(outputs);
      return {};
    case S::whole_maps:
      ports.inputs = std::move(inputs);
      ports.outputs = std::move(outputs);
      // A moved-from map has unspecified contents; clearing makes sure nothing is held back here.
      inputs.clear();
      outputs.clear();
      return {};
    default:
      break;
  }
  ports.main_input = take_main_input(inputs);
  // When the kind does not require an input, the body receives an empty main_input and has to
  // handle it.
  if (!ports.main_input && kind.requires_input) return requires_input(kind, id);
  switch (kind.shape) {
    case S::bridge_out:
      if (!bridge_out) {
        ports.main_input.reset();
        return make_error(fmt::format("bridge_out {}: bridge_id not found", id));
      }
      ports.bridge_out = std::move(bridge_out);
      bridge_out.reset();
      ports.main_output = take_main_output(outputs);
      break;
    case S::log:
    case S::main_in_out:
      ports.main_output = take_main_output(outputs);
      break;
    case S::main_in_out_or_drain:
      ports.main_output = take_main_output(outputs);
      // With the drain in place, a body of this shape can count on having a main output.
      if (!ports.main_output) ports.main_output = spawn_drain_channel<plan::Row>();
      break;
    case S::main_in_whole_outputs:
      ports.outputs = std::move(outputs);
      outputs.clear();
      break;
    // Remaining shapes get the main input only; their outputs stay with run_node until the attempt
    // ends.
    default:
      break;
  }
  return {};
}

}  // namespace

// The pointer outlives the lock because entries are never erased and test_kinds only grows.
const NodeKindDefinition* find_node_kind(std::string_view kind) {
  KindTable& t = kind_table();
  std::shared_lock lock(t.mutex);
  auto it = t.entries.find(kind);
  return it == t.entries.end() ? nullptr : it->second;
}

void register_test_node_kind(std::string kind, PortShape shape, bool requires_input, NodeBody body) {
  KindTable& t = kind_table();
  std::unique_lock lock(t.mutex);
  auto entry = std::make_unique<std::pair<std::string, NodeKindDefinition>>(std::move(kind), NodeKindDefinition{});
  entry->second = NodeKindDefinition{.kind = entry->first, .shape = shape, .requires_input = requires_input, .body = body};
  // Registering an existing text replaces the definition but keeps the old key view, so the
  // earlier pair has to stay in test_kinds. Callers that already looked up the old definition keep
  // using it.
  t.entries[entry->first] = &entry->second;
  t.test_kinds.push_back(std::move(entry));
}

asio::awaitable<Result<monitor::NodeStats>> run_node(NodeContext ctx) {
  monitor::emit_node_started(ctx.source);
  // Whatever is not handed to the body stays here until this attempt ends, so an input the
  // kind never reads holds its upstream back, and an output it never writes ends only then.
  InputPorts inputs = std::move(ctx.inputs);
  OutputPorts outputs = std::move(ctx.outputs);
  std::optional<BridgeOutEnd> bridge_out = std::move(ctx.bridge_out);
  std::optional<BridgeInEnd> bridge_in = std::move(ctx.bridge_in);
  // The context moves on into the body, so it is emptied here to carry no ports besides those in
  // NodePorts.
  ctx.inputs.clear();
  ctx.outputs.clear();
  ctx.bridge_out.reset();
  ctx.bridge_in.reset();

  const NodeKindDefinition* kind = find_node_kind(ctx.node_type);
  if (!kind) co_return unsupported(ctx.node_type);
  NodePorts ports;
  Result<void> prepared = prepare_ports(*kind, ctx, inputs, outputs, bridge_out, bridge_in, ports);
  if (!prepared) co_return std::move(prepared).take_error();
  // A log node without an input has nothing to read: it completes at once with default stats and
  // its body is not called.
  if (kind->shape == S::log && !ports.main_input) {
    monitor::NodeStats stats;
    monitor::emit_node_completed(ctx.source, stats);
    co_return stats;
  }
  // A kind of the list that has no body yet behaves as no kind at all.
  if (!kind->body) co_return unsupported(ctx.node_type);
  // Awaiting here, instead of passing the awaitable on, keeps this frame and the ports it holds
  // alive until the body has finished.
  co_return co_await kind->body(std::move(ctx), std::move(ports));
}

}  // namespace velmora::engine
