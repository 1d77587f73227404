#pragma once
// The pivot node: the whole flow (or a lane dataset) turned into a pivot table, one row per
// identity key with a cell per pivot column, or rotated back, one row per chosen column of
// every input row. Nothing is sent before the input has ended.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::pivot {

asio::awaitable<Result<monitor::NodeStats>> run_pivot(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::pivot
