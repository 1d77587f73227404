#pragma once
// The aggregate node: the flow (or a lane dataset) folded into one row per group, filtered by
// the having expression, sorted, cut to the limit and sent once the input has ended.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::aggregate {

asio::awaitable<Result<monitor::NodeStats>> run_aggregate(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::aggregate
