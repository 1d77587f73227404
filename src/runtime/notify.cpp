/*
 * Wakes or cancels waiters by unlinking them under the mutex and completing them once it is
 * dropped.
 */
#include "runtime/notify.h"

namespace velmora::runtime {

Notify::Notify() : state_(std::make_shared<State>()) {}
void Notify::notify_one() { state_->notify_one(); }
void Notify::notify_waiters() { state_->notify_waiters(); }

void Notify::State::notify_one() {
  std::shared_ptr<W> w;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      // A flag, not a count: three calls with nobody waiting let one later wait through.
      permit_ = true;
      return;
    }
    w = waiters_.pop_front();
  }
  w->complete({});
}

void Notify::State::notify_waiters() {
  std::vector<std::shared_ptr<W>> all;
  {
    std::lock_guard lock(mutex_);
    all = waiters_.take_all();
  }
  for (auto& w : all) w->complete({});
}

void Notify::State::cancel_waiter(const std::shared_ptr<W>& w) {
  {
    std::lock_guard lock(mutex_);
    // Whichever call unlinks the waiter completes it, so a late cancellation returns here.
    if (!waiters_.remove(w)) return;
  }
  w->complete(detail::aborted());
}

}  // namespace velmora::runtime
