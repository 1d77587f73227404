#pragma once
// The receiving side of a link between lanes: passes the link's rows on (as they come, or all
// at once after the sending node completed), and confirms the delivery only when the sending
// node read its whole input.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "engine/node_stats.h"
#include "formats/json.h"

namespace velmora::engine {

struct BridgeInSettings {
  bool all_at_once = false;      // only the JSON value true
  std::uint64_t timeout_sec = 0;  // wait for the first row; 0: no limit
};

// Read from the node's plan config (not the props).
BridgeInSettings read_bridge_in_settings(const json::Json& config);

asio::awaitable<Result<NodeStats>> run_bridge_in(NodeContext ctx, NodePorts ports);

}  // namespace velmora::engine
