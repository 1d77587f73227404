#pragma once
// The `source_db` node: the rows of one query (a designer's SQL, or a read of one table) on a
// database resource of the lane session, streamed downstream as they arrive.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::source_db {

asio::awaitable<Result<monitor::NodeStats>> run_source_db(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_db
