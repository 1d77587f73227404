#pragma once
// The receiving side of a link between lanes: passes the link's rows on (as they come, or all
// at once after the sending node completed), and confirms the delivery only when the sending
// node read its whole input.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"
#include "nodes/bridge_in/bridge_in_settings.h"

namespace velmora::nodes::bridge_in {

asio::awaitable<Result<monitor::NodeStats>> run_bridge_in(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::bridge_in
