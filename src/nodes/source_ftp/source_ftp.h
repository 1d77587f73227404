#pragma once
// The source_ftp node: lists one remote directory (or takes the group the lane's continuous
// polling found), orders and limits the files, and sends one row per entry or the rows read
// from every file, with the after-processing and error actions, and in continuous mode the
// fetch state saved once the session's downstream nodes have succeeded.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::source_ftp {

asio::awaitable<Result<monitor::NodeStats>> run_source_ftp(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_ftp
