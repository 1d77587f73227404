#pragma once
// The error handler node: the lane's one receiver of error rows. Each row is logged on the
// panel, forwarded on "error_out", dropped, or made to abort the lane, by the first rule
// that matches it.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_dispatch.h"
#include "nodes/error_handler/error_handler_settings.h"

namespace velmora::nodes::error_handler {

asio::awaitable<Result<monitor::NodeStats>> run_error_handler(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::error_handler
