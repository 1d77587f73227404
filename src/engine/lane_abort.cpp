/*
 * Keeps a lane's abort state and its registered node tasks behind one async mutex. Because
 * registering and aborting take the same lock, a task is either in the map when the abort sweeps
 * it or sees aborted_ and is cancelled on registration; none slips between the two.
 */
#include "engine/lane_abort.h"

namespace velmora::engine {

asio::awaitable<void> LaneAbort::register_task(std::string node_id, AbortableTask task) {
  runtime::AsyncMutexGuard guard = co_await mutex_.lock();
  if (aborted_) {
    task.handle.abort();
    co_return;
  }
  running_.insert_or_assign(std::move(node_id), std::move(task));
}

asio::awaitable<std::vector<std::string>> LaneAbort::abort(std::string reason, std::string caller_node_id) {
  runtime::AsyncMutexGuard guard = co_await mutex_.lock();
  // A later abort changes nothing and gets an empty list, while interrupted() still returns the
  // first one's list.
  if (aborted_) co_return std::vector<std::string>{};
  aborted_ = true;
  reason_ = std::move(reason);
  std::vector<std::string> cancelled;
  auto running = std::move(running_);
  running_.clear();
  for (auto& [id, task] : running) {
    if (!caller_node_id.empty() && id == caller_node_id) continue;
    // A task that has already ended keeps its result and is not reported as cut off.
    if (task.finished && task.finished->load()) continue;
    task.handle.abort();
    cancelled.push_back(id);
  }
  interrupted_ = cancelled;
  co_return cancelled;
}

asio::awaitable<bool> LaneAbort::is_aborted() {
  runtime::AsyncMutexGuard guard = co_await mutex_.lock();
  co_return aborted_;
}

asio::awaitable<std::string> LaneAbort::reason() {
  runtime::AsyncMutexGuard guard = co_await mutex_.lock();
  co_return reason_;
}

asio::awaitable<std::vector<std::string>> LaneAbort::interrupted() {
  runtime::AsyncMutexGuard guard = co_await mutex_.lock();
  co_return interrupted_;
}

asio::awaitable<std::vector<std::string>> abort_lane(std::shared_ptr<LaneAbort> lane_abort,
                                                     std::string reason, std::string caller_node_id) {
  co_return co_await lane_abort->abort(std::move(reason), std::move(caller_node_id));
}

}  // namespace velmora::engine
