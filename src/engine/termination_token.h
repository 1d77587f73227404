#pragma once
// The run's cancellation token: one shared state behind any number of handles. It is
// cancelled once and stays cancelled; it can be tested and awaited. It never aborts anything:
// code that wants to stop on it tests it or races its wait against its own.
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/awaitable.hpp>

#include "runtime/pending_op.h"

namespace velmora::engine {

class TerminationToken {
 public:
  TerminationToken();  // a new, live token
  // Copies are new handles on the same state.

  // Sets the flag (once), then wakes every waiter. Any thread, any number of times.
  void cancel() const;
  bool is_cancelled() const;
  // Completes as soon as the token is cancelled, at once when it already is. Cancellable.
  asio::awaitable<void> cancelled() const;
  // How many waits on the token are pending now.
  std::size_t waiter_count() const;

  bool same_state(const TerminationToken& other) const { return state_ == other.state_; }

  class State;

 private:
  std::shared_ptr<State> state_;
};

class TerminationToken::State : public runtime::detail::ReadyWaitList<TerminationToken::State> {
 public:
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool ready_locked() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace velmora::engine
