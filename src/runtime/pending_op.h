#pragma once
// The waiting machinery shared by every asynchronous primitive of the engine.
//
// A primitive keeps its waiters in a WaitList under its own std::mutex. A waiter carries the
// completion handler of one async operation; it is completed at most once, outside the
// primitive's lock, by posting the handler to the executor it is associated with (the strand
// of the waiting task). Every waiter installs a cancellation-slot handler that asks the
// primitive to unlink it; a waiter that is no longer linked has already been completed, so a
// late cancellation is a no-op.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace velmora::runtime::detail {

// Base of one pending wait whose completion receives Args...; primitives derive from it to
// attach what the wait carries (the rows of a send, the size of a reservation).
template <class... Args>
class Waiter {
 public:
  using args_tuple = std::tuple<Args...>;
  virtual ~Waiter() = default;
  // Delivers the result. Called at most once and never with a primitive's lock held.
  virtual void complete(Args... args) = 0;

  // Set by a primitive that hands work from one task to the next (rows between the stages of a
  // flow): the woken task is queued as a continuation of the one that woke it, so that it runs
  // next on that thread, where what was handed over is still in the cache, rather than waking
  // another thread to fetch it from there. A thread left with more queued wakes another.
  bool continues_waker = false;
  // Owned by the WaitList, under the primitive's lock.
  bool linked = false;
  std::list<std::shared_ptr<void>>::iterator position;
};

// FIFO list of waiters of one kind. Not thread-safe: the owning primitive locks around it.
template <class W>
class WaitList {
 public:
  void push_back(std::shared_ptr<W> w) {
    items_.push_back(w);
    w->linked = true;
    w->position = std::prev(items_.end());
  }
  // True when the waiter was still waiting (and is now unlinked).
  bool remove(const std::shared_ptr<W>& w) {
    if (!w->linked) return false;
    items_.erase(w->position);
    w->linked = false;
    return true;
  }
  std::shared_ptr<W> pop_front() {
    auto w = std::static_pointer_cast<W>(std::move(items_.front()));
    items_.pop_front();
    w->linked = false;
    return w;
  }
  W& front() const { return *static_cast<W*>(items_.front().get()); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // Unlinks every waiter, oldest first.
  std::vector<std::shared_ptr<W>> take_all() {
    std::vector<std::shared_ptr<W>> all;
    all.reserve(items_.size());
    while (!items_.empty()) all.push_back(pop_front());
    return all;
  }

 private:
  std::list<std::shared_ptr<void>> items_;
};

template <class Base, class Handler, class Args = typename Base::args_tuple>
class WaiterImpl;

// Holds the handler of one async operation; completes it on its associated executor.
template <class Base, class Handler, class... Args>
class WaiterImpl<Base, Handler, std::tuple<Args...>> final : public Base {
 public:
  template <class... BaseArgs>
  explicit WaiterImpl(Handler&& handler, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...),
        executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        handler_(std::move(handler)) {}

  void complete(Args... args) override {
    auto resume = [h = std::move(handler_), slot = slot_, tuple = std::make_tuple(std::move(args)...)]() mutable {
      // Runs on the waiting task's executor, where the slot may be touched.
      if (slot.is_connected()) slot.clear();
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tuple));
    };
    if (this->continues_waker)
      asio::defer(executor_, std::move(resume));
    else
      asio::post(executor_, std::move(resume));
  }

  asio::cancellation_slot slot() const { return slot_; }

 private:
  using Executor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(),
      asio::execution::outstanding_work.tracked))>;
  Executor executor_;
  asio::cancellation_slot slot_;
  Handler handler_;
};

// Creates the waiter for a handler and connects its cancellation slot: on cancellation
// `owner->cancel_waiter(waiter)` runs (on the waiting task's executor).
template <class Base, class Owner, class Handler, class... BaseArgs>
std::shared_ptr<Base> make_waiter(Handler&& handler, const std::shared_ptr<Owner>& owner,
                                  BaseArgs&&... base_args) {
  using Impl = WaiterImpl<Base, std::decay_t<Handler>>;
  auto impl = std::make_shared<Impl>(std::move(handler), std::forward<BaseArgs>(base_args)...);
  std::shared_ptr<Base> base = impl;
  auto slot = impl->slot();
  if (slot.is_connected()) {
    slot.assign([owner, weak = std::weak_ptr<Base>(base)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto w = weak.lock()) owner->cancel_waiter(w);
    });
  }
  return base;
}

// The awaitable of one wait on a primitive: `state->start(handler)` registers or completes it.
// Callers inside coroutines keep it in a named local before awaiting it: g++ 12 may destroy a
// temporary with captures inside a co_await expression twice.
template <class Signature, class State>
auto initiate_wait(std::shared_ptr<State> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [state](auto handler) { state->start(std::move(handler)); }, asio::use_awaitable);
}

inline std::error_code aborted() { return asio::error::operation_aborted; }

// Base of the primitives whose waits only learn that "something is ready" (a value, an item,
// an end): Derived::ready_locked() tells, under mutex_, whether a new wait completes at once;
// Derived::kContinuesWaker, when present and true, marks its waits continues_waker.
// What the wait was for is taken after it completes, so a wait that loses a race takes nothing.
template <class Derived>
class ReadyWaitList : public std::enable_shared_from_this<Derived> {
 public:
  using ReadyWaiter = Waiter<std::error_code>;

  template <class Handler>
  void start(Handler&& handler) {
    auto w = make_waiter<ReadyWaiter>(std::move(handler), this->shared_from_this());
    if constexpr (requires { Derived::kContinuesWaker; }) w->continues_waker = Derived::kContinuesWaker;
    {
      std::lock_guard lock(mutex_);
      if (!static_cast<Derived&>(*this).ready_locked()) {
        ready_waiters_.push_back(w);
        return;
      }
    }
    w->complete({});
  }

  void cancel_waiter(const std::shared_ptr<ReadyWaiter>& w) {
    {
      std::lock_guard lock(mutex_);
      if (!ready_waiters_.remove(w)) return;
    }
    w->complete(aborted());
  }

  // How many waits are registered now: a state that tests and diagnostics can wait on.
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return ready_waiters_.size();
  }

 protected:
  // Under mutex_: unlinks every waiter; wake them with wake_ready() after unlocking.
  std::vector<std::shared_ptr<ReadyWaiter>> take_ready_waiters_locked() { return ready_waiters_.take_all(); }
  static void wake_ready(std::vector<std::shared_ptr<ReadyWaiter>>& woken) {
    for (auto& w : woken) w->complete({});
  }

  mutable std::mutex mutex_;

 private:
  WaitList<ReadyWaiter> ready_waiters_;
};


}  // namespace velmora::runtime::detail
