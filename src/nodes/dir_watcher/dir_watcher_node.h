#pragma once
// The body of node kind "dir_watcher": one row per file found in a directory (scan), per
// change seen while waiting once for changes (watch), or per change of the batch that made a
// listening lane start this session (continuous). Files it emitted are remembered by its
// deduplication store only once every node downstream of it has succeeded.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"
#include "nodes/dir_watcher/fs_watcher.h"
#include "runtime/unbounded_queue.h"

namespace velmora::nodes::dir_watcher {

asio::awaitable<Result<monitor::NodeStats>> run_dir_watcher_node(engine::NodeContext ctx, engine::NodePorts ports);

using WatchQueue = runtime::UnboundedQueue<FsWatchMessage>;

// The events of one watch: up to `first_wait` for a first one, then every event that follows
// within `quiet` of the one before. A time-out, the closed queue or an error of the notifier
// ends the batch; the error is kept, since it means events were lost.
struct WatchBatch {
  std::vector<RawFileEvent> events;
  std::optional<std::string> notifier_error;
};
asio::awaitable<WatchBatch> gather_watch_batch(WatchQueue queue, std::chrono::milliseconds first_wait,
                                               std::chrono::milliseconds quiet);

// The warning logged when the notifier reported an error (a queue overflow among them).
std::string lost_events_warning(std::string_view notifier_error);

// "dir_watcher {id}: {message}".
std::string format_dir_watcher_error(std::string_view node_id, std::string_view message);
// The same, published as NodeFailed and returned as the failure.
Error fail_dir_watcher(const monitor::NodeEventSource& source, const std::string& message);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::dir_watcher
