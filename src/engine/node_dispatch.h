#pragma once
// The one place where a node's kind text becomes running code: NodeStarted, the body picked
// by the exact kind text, the ports the body needs, the refusals when a required port is
// missing, and the body's result passed on unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_stats.h"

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

using NodeBody = asio::awaitable<Result<NodeStats>> (*)(NodeContext ctx, NodePorts ports);

struct NodeKind {
  std::string_view kind;
  PortShape shape;
  bool requires_input;  // refused without a main input
};

// The kind table (48 kinds), or nullptr for a text that is no kind (compared byte for byte).
const NodeKind* find_node_kind(std::string_view kind);

// Installs the body of one of the 48 kinds; false for any other text. Until its body is
// installed, a kind fails with "Unsupported node type: {}".
bool register_node_body(std::string_view kind, NodeBody body);

// Adds a kind outside the table. Only test code calls this, to run plans made of small
// generator, collector and failing kinds.
void register_test_node_kind(std::string kind, PortShape shape, bool requires_input, NodeBody body);

// One attempt of a node. Publishes NodeStarted first; releases every port end it did not
// hand to the body when it returns, on every path.
asio::awaitable<Result<NodeStats>> run_node(NodeContext ctx);

}  // namespace velmora::engine
