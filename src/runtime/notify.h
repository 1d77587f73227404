#pragma once
// Wakes waiting tasks. notify_one wakes the oldest waiter or, with nobody waiting, leaves one
// permit for the next wait; notify_waiters wakes everybody waiting now and leaves no permit.
// Safe to call from any thread, also from threads outside the runtime.
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"

namespace velmora::runtime {

class Notify {
 public:
  Notify();
  void notify_one();
  void notify_waiters();
  // Completes on the next notification (or at once on a stored permit). Cancellable.
  asio::awaitable<void> notified();
  // How many tasks wait now.
  std::size_t waiter_count() const;

 private:
  class State;
  std::shared_ptr<State> state_;
};

class Notify::State : public std::enable_shared_from_this<Notify::State> {
 public:
  using W = detail::Waiter<std::error_code>;

  template <class Handler>
  void start(Handler&& handler) {
    auto w = detail::make_waiter<W>(std::move(handler), shared_from_this());
    {
      std::lock_guard lock(mutex_);
      if (!permit_) {
        waiters_.push_back(w);
        return;
      }
      permit_ = false;
    }
    w->complete({});
  }
  void notify_one();
  void notify_waiters();
  void cancel_waiter(const std::shared_ptr<W>& w);
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList<W> waiters_;
};

inline std::size_t Notify::waiter_count() const { return state_->waiter_count(); }

inline asio::awaitable<void> Notify::notified() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [s = state_](auto handler) { s->start(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace velmora::runtime
