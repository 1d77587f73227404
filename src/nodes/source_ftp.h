#pragma once
// The source_ftp node: lists one remote directory (or takes the group the lane's continuous
// polling found), orders and limits the files, and sends one row per entry or the rows read
// from every file, with the after-processing and error actions, and in continuous mode the
// fetch state saved once the session's downstream nodes have succeeded.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "engine/node_stats.h"

namespace velmora::nodes {

asio::awaitable<Result<engine::NodeStats>> run_source_ftp(engine::NodeContext ctx, engine::NodePorts ports);

}  // namespace velmora::nodes
