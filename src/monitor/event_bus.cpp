#include "monitor/event_bus.h"

#include "base/secrets.h"
#include "monitor/run_journal.h"
#include "base/wall_clock.h"

namespace velmora::monitor {

bool EventBus::append(SharedEvent event, std::uint64_t ts_ms, SharedEvent& evicted) {
  const bool final_event = std::holds_alternative<RunCompleted>(*event) || std::holds_alternative<RunFailed>(*event);
  const std::uint64_t seq = next_seq_++;
  if (ring_.size() < kCapacity) {
    ring_.push_back(SharedBusEntry{std::move(event), seq, ts_ms});
  } else {
    // Full: the newest entry takes the place of the oldest.
    SharedBusEntry& slot = ring_[oldest_];
    evicted = std::move(slot.event);
    slot = SharedBusEntry{std::move(event), seq, ts_ms};
    oldest_ = oldest_ + 1 == ring_.size() ? 0 : oldest_ + 1;
  }
  if (final_event) last_final_seq_ = seq;
  return final_event;
}

void EventBus::push(SharedEvent event) {
  SharedEvent evicted;  // destroyed after the lock is released
  bool final_event = false;
  {
    std::lock_guard lock(mutex_);
    final_event = append(std::move(event), wall_clock::unix_time_ms(), evicted);
  }
  if (final_event) final_event_.notify_all();
}

void EventBus::push_all(std::span<SharedEvent> events) {
  std::vector<SharedEvent> evicted(events.size());  // destroyed after the lock is released
  bool final_event = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t ts_ms = wall_clock::unix_time_ms();
    for (std::size_t i = 0; i < events.size(); ++i)
      final_event = append(std::move(events[i]), ts_ms, evicted[i]) || final_event;
  }
  if (final_event) final_event_.notify_all();
}

void EventBus::push(MonitorEvent event) { push(std::make_shared<const MonitorEvent>(std::move(event))); }

std::size_t EventBus::first_after(std::uint64_t after_seq) const {
  if (ring_.empty() || next_seq_ - 1 <= after_seq) return ring_.size();
  // Sequence numbers in the ring are contiguous, so the first wanted entry is found by index.
  const std::uint64_t first = ring_[oldest_].seq;
  return after_seq < first ? 0 : static_cast<std::size_t>(after_seq - first + 1);
}

template <class Keep>
void EventBus::copy_entries(std::size_t from, Keep keep, std::vector<SharedBusEntry>& out) const {
  std::size_t at = oldest_ + from;
  if (at >= ring_.size()) at -= ring_.size();
  for (std::size_t left = ring_.size() - from; left > 0; --left) {
    if (keep(*ring_[at].event)) out.push_back(ring_[at]);
    if (++at == ring_.size()) at = 0;
  }
}

std::vector<SharedBusEntry> EventBus::shared_entries_after(std::uint64_t after_seq) const {
  std::lock_guard lock(mutex_);
  std::vector<SharedBusEntry> out;
  const std::size_t from = first_after(after_seq);
  out.reserve(ring_.size() - from);
  copy_entries(from, [](const MonitorEvent&) { return true; }, out);
  return out;
}

std::vector<SharedBusEntry> EventBus::shared_entries_after(std::uint64_t after_seq,
                                                           const std::function<bool(const MonitorEvent&)>& keep,
                                                           std::uint64_t& newest) const {
  std::lock_guard lock(mutex_);
  std::vector<SharedBusEntry> out;
  const std::size_t from = first_after(after_seq);
  if (from == ring_.size()) return out;
  copy_entries(from, keep, out);
  newest = next_seq_ - 1;
  return out;
}

std::vector<EventBusEntry> EventBus::entries_after(std::uint64_t after_seq) const {
  std::vector<EventBusEntry> out;
  for (const SharedBusEntry& entry : shared_entries_after(after_seq))
    out.push_back(EventBusEntry{*entry.event, entry.seq, entry.ts_ms});
  return out;
}

std::uint64_t EventBus::next_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

void EventBus::wait_for_final_event(std::uint64_t after_seq, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  ++final_event_waiters_;
  final_event_.wait_for(lock, timeout, [&] { return last_final_seq_ > after_seq; });
  --final_event_waiters_;
}

std::size_t EventBus::final_event_waiters() const {
  std::lock_guard lock(mutex_);
  return final_event_waiters_;
}

EventBus& event_bus() {
  static EventBus* bus = new EventBus();
  return *bus;
}

namespace {

// Every text is masked, not only node failures and node logs: an engine or connection
// message may quote a resolved secret too, and the journal and monitor are outside eyes.
void mask(MonitorEvent& event) {
  if (secrets::any_secret_registered()) {
    for_each_text(event, [](std::string& text) {
      if (!text.empty()) text = secrets::mask_secrets(text);
    });
  }
}

}  // namespace

void publish_event(MonitorEvent event) {
  mask(event);
  SharedEvent shared = std::make_shared<const MonitorEvent>(std::move(event));
  send_to_journal(shared);
  event_bus().push(std::move(shared));
}

void publish_events(std::vector<PendingEvent>& events) {
  if (events.empty()) return;
  std::vector<SharedEvent> shared;
  shared.reserve(events.size());
  for (PendingEvent& event : events) {
    mask(*event);
    shared.push_back(std::move(event));
  }
  events.clear();
  send_all_to_journal(shared);
  event_bus().push_all(shared);
}

}  // namespace velmora::monitor
