#pragma once
// One value from one sender to one receiver. The receiver learns either the value or that the
// sender was released without sending.
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"

namespace velmora::runtime {

namespace detail {

template <class T>
class OneshotState : public ReadyWaitList<OneshotState<T>> {
 public:
  // None when stored; the value comes back when the receiver is gone.
  std::optional<T> send(T value) {
    std::vector<std::shared_ptr<Waiter<std::error_code>>> woken;
    {
      std::lock_guard lock(this->mutex_);
      if (!receiver_alive_) return std::optional<T>(std::move(value));
      value_.emplace(std::move(value));
      sender_alive_ = false;
      woken = this->take_ready_waiters_locked();
    }
    this->wake_ready(woken);
    return std::nullopt;
  }

  void release_sender() {
    std::vector<std::shared_ptr<Waiter<std::error_code>>> woken;
    {
      std::lock_guard lock(this->mutex_);
      sender_alive_ = false;
      woken = this->take_ready_waiters_locked();
    }
    this->wake_ready(woken);
  }

  void release_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(this->mutex_);
    receiver_alive_ = false;
    dropped.swap(value_);
  }

  bool receiver_alive() const {
    std::lock_guard lock(this->mutex_);
    return receiver_alive_;
  }

  // The value when it is there; `ended` is set when nothing can come any more.
  std::optional<T> try_take(bool& ended) {
    std::lock_guard lock(this->mutex_);
    std::optional<T> v;
    v.swap(value_);
    ended = v.has_value() || !sender_alive_;
    return v;
  }

  bool ready_locked() const { return value_.has_value() || !sender_alive_; }

 private:
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Sends once and uses the sender up. None when delivered; the value comes back when the
  // receiver is gone (or the sender was used already).
  std::optional<T> send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    auto r = std::exchange(state_, nullptr)->send(std::move(value));
    return r;
  }
  bool receiver_alive() const { return state_ && state_->receiver_alive(); }
  // Whether the receiver waits for the value now.
  bool receiver_waiting() const { return state_ && state_->waiter_count() > 0; }
  // Releases the sender without sending: the receiver learns "sender released".
  void release() {
    if (state_) std::exchange(state_, nullptr)->release_sender();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or none when the sender was released without sending. Cancellable; the value
  // is taken only by a receive that completes.
  asio::awaitable<std::optional<T>> receive() {
    std::shared_ptr<detail::OneshotState<T>> s = state_;
    for (;;) {
      bool ended = false;
      std::optional<T> v = s->try_take(ended);
      if (ended) co_return v;
      auto ready = detail::initiate_wait<void(std::error_code)>(s);
      co_await std::move(ready);
    }
  }
  // The value if it is there now.
  std::optional<T> try_receive() {
    bool ended = false;
    return state_->try_take(ended);
  }
  void release() {
    if (state_) std::exchange(state_, nullptr)->release_receiver();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace velmora::runtime
