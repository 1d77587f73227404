#pragma once
// A lane session's abort: the first abort wins, keeps its reason and cancels the registered
// node tasks at their next waiting point.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/task.h"

namespace velmora::engine {

// A node task as the abort sees it: its abort handle and whether it has already ended.
struct AbortableTask {
  runtime::AbortHandle handle;
  std::shared_ptr<const std::atomic<bool>> finished;
};

class LaneAbort {
 public:
  // Registers a node task; in a lane already aborted the task is cancelled at once (and not
  // listed as interrupted).
  asio::awaitable<void> register_task(std::string node_id, AbortableTask task);
  // abort_lane. The calling node (when given) is neither cancelled nor listed: it is the one
  // ending the lane and must finish its own work.
  asio::awaitable<std::vector<std::string>> abort(std::string reason, std::string caller_node_id = {});

  asio::awaitable<bool> is_aborted();
  asio::awaitable<std::string> reason();
  asio::awaitable<std::vector<std::string>> interrupted();

 private:
  runtime::AsyncMutex mutex_;
  bool aborted_ = false;
  std::string reason_;
  std::unordered_map<std::string, AbortableTask> running_;
  std::vector<std::string> interrupted_;
};

asio::awaitable<std::vector<std::string>> abort_lane(std::shared_ptr<LaneAbort> lane_abort,
                                                     std::string reason,
                                                     std::string caller_node_id = {});

}  // namespace velmora::engine
