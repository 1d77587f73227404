/*
 * Implements a one-way cancellation flag shared by handles: cancel sets it and wakes the pending
 * waits, while cancelled suspends a coroutine on that same state.
 */
#include "engine/termination_token.h"

#include <vector>

namespace velmora::engine {

TerminationToken::TerminationToken() : state_(std::make_shared<State>()) {}

void TerminationToken::cancel() const { state_->cancel(); }
bool TerminationToken::is_cancelled() const { return state_->is_cancelled(); }

std::size_t TerminationToken::waiter_count() const { return state_->waiter_count(); }

asio::awaitable<void> TerminationToken::cancelled() const {
  return runtime::detail::initiate_wait<void(std::error_code)>(state_);
}

void TerminationToken::State::cancel() {
  std::vector<std::shared_ptr<runtime::detail::Waiter<std::error_code>>> woken;
  {
    std::lock_guard lock(mutex_);
    // A repeated cancel ends here with nobody to wake. The mutex makes the check and the set one
    // step, so two racing calls cannot both go on.
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    woken = take_ready_waiters_locked();
  }
  // The flag is set before anyone wakes: a woken waiter always sees the token cancelled.
  wake_ready(woken);
}

}  // namespace velmora::engine
