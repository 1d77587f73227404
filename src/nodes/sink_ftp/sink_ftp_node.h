#pragma once
// The sink_ftp node: its whole input written as one file on an FTP, FTPS or SFTP server. Once
// the input has ended it learns in a first session whether the target (or, in write mode new,
// each numbered variant) exists, builds the file in memory, and uploads it in a second session
// (atomically under a temporary name unless appending), each step under the node's retry
// policy; then it sends one result row, or passes its input rows on.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::sink_ftp {

asio::awaitable<Result<monitor::NodeStats>> run_sink_ftp(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_ftp
