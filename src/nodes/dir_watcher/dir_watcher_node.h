#pragma once
// The body of node kind "dir_watcher": one row per file found in a directory (scan), per
// change seen while waiting once for changes (watch), or per change of the batch that made a
// listening lane start this session (continuous). Files it emitted are remembered by its
// deduplication store only once every node downstream of it has succeeded.
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::dir_watcher {

asio::awaitable<Result<monitor::NodeStats>> run_dir_watcher_node(engine::NodeContext ctx, engine::NodePorts ports);

// "dir_watcher {id}: {message}".
std::string format_dir_watcher_error(std::string_view node_id, std::string_view message);
// The same, published as NodeFailed and returned as the failure.
Error fail_dir_watcher(const monitor::NodeEventSource& source, const std::string& message);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::dir_watcher
