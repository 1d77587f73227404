#pragma once
// The body of node kind "script": compiles the node's statements once, runs them on every
// input row (or once, as a generator) and routes what each run gives: emitted rows and the
// passed row to the main output, rejected rows to "reject", errors to the engine.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::script {

asio::awaitable<Result<monitor::NodeStats>> run_script_node_body(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::script
