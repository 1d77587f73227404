/*
 * Passes journal items from a sender to a receiver through a vector under one mutex, with room
 * counted in events rather than items. Both ends share one State, and each marks itself gone there
 * and wakes the other. The receiver raises a flag before it sleeps, and the send that wakes it
 * clears the flag, so later sends skip the notify. A take swaps out the whole vector at once and
 * then wakes blocked senders.
 */
#include "monitor/journal_channel.h"

#include <algorithm>

namespace velmora::monitor {

std::pair<JournalChannel::Sender, JournalChannel::Receiver> JournalChannel::create(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  return {Sender(state), Receiver(state)};
}

JournalChannel::Sender& JournalChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // Closing first tells the old channel's receiver that nothing more will come; overwriting
    // state_ alone would leave it waiting.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

JournalChannel::Sender::~Sender() { close(); }

void JournalChannel::Sender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->ready.notify_one();
  state_.reset();
}

bool JournalChannel::Sender::send(JournalItem item) { return send_all(std::span<JournalItem>(&item, 1)); }

namespace {

std::size_t events_of(const JournalItem& item) { return item.lines ? item.lines->size() : 1; }

template <class State>
bool lingered_enough(const State& state) {
  // With a capacity of 1 the half rounds down to 0, so a lingering receive returns without
  // waiting.
  return state.events >= state.capacity / 2;
}

}  // namespace

bool JournalChannel::Sender::send_all(std::span<JournalItem> items) {
  if (!state_) return false;
  while (!items.empty()) {
    bool wake = false;
    {
      std::unique_lock lock(state_->mutex);
      // Room for the next item: a queue that is empty always has it.
      auto full = [&] {
        // With a capacity of 8 and 6 events queued, an item of 2 goes in and an item of 3 waits.
        // An item of 20 goes in only when events is 0.
        return state_->events > 0 && state_->events + events_of(items.front()) > state_->capacity;
      };
      while (state_->receiver_alive && full()) {
        // Only a take makes room, so a sleeping receiver must be woken before this thread blocks.
        // With a capacity of 8, 3 events queued and an item of 6 to send, the queue is below half,
        // and a lingering receiver would otherwise sleep until its deadline.
        if (state_->receiver_waiting || state_->receiver_lingering) {
          state_->receiver_waiting = false;
          state_->receiver_lingering = false;
          state_->ready.notify_one();
        }
        ++state_->senders_waiting;
        state_->room.wait(lock);
        --state_->senders_waiting;
      }
      if (!state_->receiver_alive) return false;
      do {
        state_->events += events_of(items.front());
        state_->items.push_back(std::move(items.front()));
        items = items.subspan(1);
      } while (!items.empty() && !full());
      wake = state_->receiver_waiting || (state_->receiver_lingering && lingered_enough(*state_));
      if (wake) {
        state_->receiver_waiting = false;
        state_->receiver_lingering = false;
      }
    }
    if (wake) state_->ready.notify_one();
  }
  return true;
}

JournalChannel::Receiver::~Receiver() {
  if (!state_) return;
  std::vector<JournalItem> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
    state_->events = 0;
  }
  state_->room.notify_all();
}

std::vector<JournalItem> JournalChannel::Receiver::receive_all(std::vector<JournalItem> spent) {
  spent.clear();  // the last items' events may be let go here: never under the lock
  std::unique_lock lock(state_->mutex);
  while (state_->items.empty() && state_->sender_alive) {
    state_->receiver_waiting = true;
    state_->ready.wait(lock);
  }
  state_->receiver_waiting = false;
  return take(lock, spent);
}

std::vector<JournalItem> JournalChannel::Receiver::receive_lingering(std::chrono::milliseconds linger,
                                                                     std::vector<JournalItem> spent) {
  spent.clear();
  const auto until = std::chrono::steady_clock::now() + linger;
  std::unique_lock lock(state_->mutex);
  while (!lingered_enough(*state_) && state_->sender_alive) {
    state_->receiver_lingering = true;
    // The deadline is fixed before the loop, so an early wake-up does not extend the linger.
    if (state_->ready.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  state_->receiver_lingering = false;
  return take(lock, spent);
}

std::vector<JournalItem> JournalChannel::Receiver::take_queued(std::vector<JournalItem> spent) {
  spent.clear();
  std::unique_lock lock(state_->mutex);
  return take(lock, spent);
}

std::vector<JournalItem> JournalChannel::Receiver::take(std::unique_lock<std::mutex>& lock,
                                                        std::vector<JournalItem>& spent) {
  std::vector<JournalItem> taken;
  taken.swap(state_->items);
  state_->items.swap(spent);
  state_->events = 0;
  // Read while the lock is still held; a sender that starts waiting later has already seen the
  // emptied queue.
  const bool senders_wait = state_->senders_waiting > 0;
  lock.unlock();
  if (senders_wait) state_->room.notify_all();
  return taken;
}

}  // namespace velmora::monitor
