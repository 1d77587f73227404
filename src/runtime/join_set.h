#pragma once
// A set of tasks whose results are taken in the order the tasks end. Dropping the set aborts
// the tasks still in it.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/task.h"
#include "runtime/unbounded_queue.h"

namespace velmora::runtime {

template <class T>
class JoinSet {
 public:
  JoinSet() = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  AbortHandle spawn_on(const asio::any_io_executor& executor, asio::awaitable<T> body) {
    auto control = std::make_shared<detail::TaskControl>(next_task_number(), asio::make_strand(executor));
    auto state = std::make_shared<detail::JoinState<T>>(control);
    state->set_sink([q = ended_](TaskResult<T> r) mutable { q.push(std::move(r)); });
    detail::launch<T>(state, std::move(body));
    ++pending_;
    aborts_.emplace_back(control);
    return aborts_.back();
  }
  AbortHandle spawn(asio::awaitable<T> body) { return spawn_on(Runtime::current().executor(), std::move(body)); }

  // The result of the next task to end, or none when the set holds no task any more.
  asio::awaitable<std::optional<TaskResult<T>>> join_next() {
    if (pending_ == 0) co_return std::nullopt;
    std::optional<TaskResult<T>> r = co_await ended_.pop();
    --pending_;
    co_return r;
  }
  std::size_t size() const { return pending_; }
  bool empty() const { return pending_ == 0; }
  void abort_all() {
    for (auto& a : aborts_) a.abort();
  }

 private:
  UnboundedQueue<TaskResult<T>> ended_;
  std::vector<AbortHandle> aborts_;
  std::size_t pending_ = 0;
};

}  // namespace velmora::runtime
