#pragma once
// The body of node kind "script": compiles the node's statements once, runs them on every
// input row (or once, as a generator) and routes what each run gives: emitted rows and the
// passed row to the main output, rejected rows to "reject", errors to the engine.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "engine/node_stats.h"

namespace velmora::engine {

asio::awaitable<Result<NodeStats>> run_script_node_body(NodeContext ctx, NodePorts ports);

}  // namespace velmora::engine
