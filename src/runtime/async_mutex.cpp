/*
 * Ownership moves through guards: releasing one either frees the shared state or passes a new
 * guard to the oldest waiter, outside the mutex.
 */
#include "runtime/async_mutex.h"

namespace velmora::runtime {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  // Emptying state_ first makes a second unlock, or the destructor after one, do nothing.
  if (state_) std::exchange(state_, nullptr)->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  if (!state_->try_acquire()) return std::nullopt;
  return AsyncMutexGuard(state_);
}

bool AsyncMutexGuard::State::try_acquire() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutexGuard::State::release() {
  std::shared_ptr<W> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.pop_front();  // the lock passes over without ever being free
  }
  next->complete({}, AsyncMutexGuard(shared_from_this()));
}

void AsyncMutexGuard::State::cancel_waiter(const std::shared_ptr<W>& w) {
  {
    std::lock_guard lock(mutex_);
    // A waiter already unlinked by release() has been given the lock, so cancelling must not
    // complete it again.
    if (!waiters_.remove(w)) return;
  }
  w->complete(detail::aborted(), AsyncMutexGuard());
}

}  // namespace velmora::runtime
