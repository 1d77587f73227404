#pragma once
// What the engine knows of a node kind: one definition record per kind. The node layer
// collects them in one list (node_kinds); the engine reads that list and never names a kind.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "engine/bridge_ends.h"
#include "engine/listening_session.h"
#include "engine/node_context.h"
#include "monitor/node_stats.h"

namespace velmora::engine {

// How the dispatch prepares the ports of a kind before entering its body.
enum class PortShape {
  log,                    // main input, main output; no input: completes at once
  main_input_only,        // main input; outputs not taken
  main_in_out,            // main input, main output
  main_in_out_or_drain,   // main input, main output or a draining sender
  main_in_whole_outputs,  // main input, the whole output map
  whole_maps,             // both whole maps
  tmap,                   // lookup inputs, main input, outputs list
  union_inputs,           // ordered inputs, main output
  bridge_out,             // main input, bridge-out end, main output
  bridge_in,              // bridge-in end, main output; inputs not taken
};

// The ports handed to a body; which members are filled depends on the kind's PortShape.
// The body owns them and drops them when it returns.
struct NodePorts {
  std::optional<PortReceiver> main_input;
  std::optional<PortSender> main_output;  // always present for main_in_out_or_drain
  InputPorts inputs;                      // whole_maps
  OutputPorts outputs;                    // main_in_whole_outputs, whole_maps
  std::vector<PortReceiver> lookup_inputs;                          // tmap, in lookup-id order
  std::vector<PortSender> output_list;                              // tmap
  std::vector<std::pair<std::string, PortReceiver>> ordered_inputs;  // union
  std::optional<BridgeOutEnd> bridge_out;
  std::optional<BridgeInEnd> bridge_in;
};

using NodeBody = asio::awaitable<Result<monitor::NodeStats>> (*)(NodeContext ctx, NodePorts ports);

// Runs the sessions of a lane whose node listens continuously, one per trigger.
using ListeningLoop = asio::awaitable<Result<SessionNodeStats>> (*)(ListeningLane listening);

struct NodeKindDefinition {
  std::string_view kind;
  PortShape shape = PortShape::main_in_out;
  bool requires_input = false;  // refused without a main input
  NodeBody body = nullptr;      // none yet: the kind fails with "Unsupported node type"
  // The word that names the kind in the refusal of a missing input; the kind when empty.
  std::string_view refusal_word = {};
  bool retries_in_body = false;  // reads the retry settings itself; the node task never re-runs it
  bool no_time_limit = false;    // the node's time limit does not apply to it
  // Whether a node of this kind, with this settings envelope, listens continuously; its lane
  // then runs through `listen` instead of one session.
  bool (*listens_continuously)(const json::Json& spec) = nullptr;
  ListeningLoop listen = nullptr;
  // Drops what the kind keeps between sessions for a run, when that run ends.
  void (*forget_run)(std::string_view run_id) = nullptr;
};

// Every node kind, in the order listening nodes are looked for. Defined by the node layer.
std::span<const NodeKindDefinition> node_kinds();

}  // namespace velmora::engine
