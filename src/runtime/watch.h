#pragma once
// A value that changes over time, with a change counter and any number of waiters. Waiters
// name the version they have seen and wake at the next change after it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"

namespace velmora::runtime {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T()) : state_(std::make_shared<State>(std::move(initial))) {}

  // Stores the value, advances the version and wakes every waiter.
  void set(T value) { state_->set(std::move(value)); }
  T get() const { return state_->get().first; }
  std::uint64_t version() const { return state_->get().second; }
  // The value and its version, read together.
  std::pair<T, std::uint64_t> snapshot() const { return state_->get(); }
  // How many tasks wait for a change now.
  std::size_t waiter_count() const { return state_->waiter_count(); }

  // Completes once the version differs from `seen` (at once when it already does) and gives
  // the value and version then current. Cancellable.
  asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::error_code, std::pair<T, std::uint64_t>)>(
        [s = state_, seen](auto handler) { s->start(std::move(handler), seen); }, asio::use_awaitable);
  }

 private:
  class State : public std::enable_shared_from_this<State> {
   public:
    using W = detail::Waiter<std::error_code, std::pair<T, std::uint64_t>>;
    explicit State(T v) : value_(std::move(v)) {}

    void set(T value) {
      std::vector<std::shared_ptr<W>> all;
      std::pair<T, std::uint64_t> now;
      {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        ++version_;
        all = waiters_.take_all();
        now = {value_, version_};
      }
      for (auto& w : all) w->complete({}, now);
    }
    std::pair<T, std::uint64_t> get() const {
      std::lock_guard lock(mutex_);
      return {value_, version_};
    }
    template <class Handler>
    void start(Handler&& handler, std::uint64_t seen) {
      auto w = detail::make_waiter<W>(std::move(handler), this->shared_from_this());
      std::pair<T, std::uint64_t> now;
      {
        std::lock_guard lock(mutex_);
        if (version_ == seen) {
          waiters_.push_back(w);
          return;
        }
        now = {value_, version_};
      }
      w->complete({}, std::move(now));
    }
    void cancel_waiter(const std::shared_ptr<W>& w) {
      {
        std::lock_guard lock(mutex_);
        if (!waiters_.remove(w)) return;
      }
      w->complete(detail::aborted(), {});
    }
    std::size_t waiter_count() const {
      std::lock_guard lock(mutex_);
      return waiters_.size();
    }

   private:
    mutable std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 0;
    detail::WaitList<W> waiters_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
