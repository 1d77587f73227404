#pragma once
// An asynchronous lock held across waits. Waiters get the lock strictly in the order they
// asked for it: a release hands it straight to the oldest waiter, nobody overtakes. A cancelled
// wait leaves the queue without taking the lock. The guard may be released on any thread
// (a blocking-pool job that holds it, for instance).
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"

namespace velmora::runtime {

class AsyncMutex;

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : state_(std::move(o.state_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
  ~AsyncMutexGuard() { unlock(); }
  void unlock();
  bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  class State;
  explicit AsyncMutexGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  // Waits for the lock (FIFO). Cancellable.
  asio::awaitable<AsyncMutexGuard> lock();
  // The lock at once when it is free and nobody waits for it.
  std::optional<AsyncMutexGuard> try_lock();
  // How many tasks wait for the lock now.
  std::size_t waiter_count() const;

 private:
  using State = AsyncMutexGuard::State;
  std::shared_ptr<State> state_;
};

class AsyncMutexGuard::State : public std::enable_shared_from_this<AsyncMutexGuard::State> {
 public:
  using W = detail::Waiter<std::error_code, AsyncMutexGuard>;

  template <class Handler>
  void start(Handler&& handler) {
    auto w = detail::make_waiter<W>(std::move(handler), shared_from_this());
    {
      std::lock_guard lock(mutex_);
      if (locked_) {
        waiters_.push_back(w);
        return;
      }
      locked_ = true;
    }
    w->complete({}, AsyncMutexGuard(shared_from_this()));
  }
  bool try_acquire();
  void release();
  void cancel_waiter(const std::shared_ptr<W>& w);
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList<W> waiters_;
};

inline std::size_t AsyncMutex::waiter_count() const { return state_->waiter_count(); }

inline asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, AsyncMutexGuard)>(
      [s = state_](auto handler) { s->start(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace velmora::runtime
