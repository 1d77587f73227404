#pragma once
// The window node: gathers its whole input (the flow, or a lane dataset), splits it into
// partitions, orders each one, and sends every row once with the results of its window
// functions added.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"

namespace velmora::nodes::window {

asio::awaitable<Result<monitor::NodeStats>> run_window(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::window
