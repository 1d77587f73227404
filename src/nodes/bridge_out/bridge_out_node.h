#pragma once
// The sending side of a link between lanes: passes every input row over the link, signals
// completion once the input has ended, optionally waits for the receiving lane to confirm the
// delivery, and reports the transfer.
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"
#include "nodes/bridge_out/bridge_out_settings.h"

namespace velmora::nodes::bridge_out {

asio::awaitable<Result<monitor::NodeStats>> run_bridge_out(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::bridge_out
