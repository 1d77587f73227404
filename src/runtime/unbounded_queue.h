#pragma once
// An unbounded FIFO that any thread may push into without ever blocking (beyond a short lock)
// and tasks pop from. The bridge from threads outside the runtime (watchers, listeners) into
// tasks. Closing it lets poppers drain what is queued and then see the end.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"

namespace velmora::runtime {

template <class T>
class UnboundedQueue {
 public:
  UnboundedQueue() : state_(std::make_shared<State>()) {}

  // False (the item is dropped) once the queue is closed.
  bool push(T item) { return state_->push(std::move(item)); }
  void close() { state_->close(); }
  std::optional<T> try_pop() {
    bool ended = false;
    return state_->try_pop(ended);
  }
  std::size_t size() const { return state_->size(); }
  // How many pops wait now.
  std::size_t waiter_count() const { return state_->waiter_count(); }
  // The next item, or none once the queue is closed and empty. Cancellable, and an item is
  // only taken by a pop that completes, so a pop that loses a race loses nothing.
  asio::awaitable<std::optional<T>> pop() {
    std::shared_ptr<State> s = state_;
    for (;;) {
      bool ended = false;
      std::optional<T> item = s->try_pop(ended);
      if (item || ended) co_return item;
      auto ready = detail::initiate_wait<void(std::error_code)>(s);
      co_await std::move(ready);
    }
  }

 private:
  // One consumer at a time: a wait is woken by the next push or by closing.
  class State : public detail::ReadyWaitList<State> {
   public:
    bool push(T item) {
      std::vector<std::shared_ptr<detail::Waiter<std::error_code>>> woken;
      {
        std::lock_guard lock(this->mutex_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        woken = this->take_ready_waiters_locked();
      }
      this->wake_ready(woken);
      return true;
    }
    void close() {
      std::vector<std::shared_ptr<detail::Waiter<std::error_code>>> woken;
      {
        std::lock_guard lock(this->mutex_);
        closed_ = true;
        woken = this->take_ready_waiters_locked();
      }
      this->wake_ready(woken);
    }
    std::optional<T> try_pop(bool& ended) {
      std::lock_guard lock(this->mutex_);
      if (items_.empty()) {
        ended = closed_;
        return std::nullopt;
      }
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      return v;
    }
    std::size_t size() const {
      std::lock_guard lock(this->mutex_);
      return items_.size();
    }
    bool ready_locked() const { return !items_.empty() || closed_; }

   private:
    std::deque<T> items_;
    bool closed_ = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
