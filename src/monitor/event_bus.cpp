#include "monitor/event_bus.h"

#include "base/secrets.h"
#include "monitor/run_journal.h"
#include "monitor/wall_clock.h"

namespace velmora::monitor {

void EventBus::push(MonitorEvent event) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(EventBusEntry{std::move(event), next_seq_++, unix_time_ms()});
}

std::vector<EventBusEntry> EventBus::entries_after(std::uint64_t after_seq) const {
  std::lock_guard lock(mutex_);
  std::vector<EventBusEntry> out;
  if (entries_.empty() || entries_.back().seq <= after_seq) return out;
  // Sequence numbers in the ring are contiguous, so the first wanted entry is found by index.
  std::uint64_t first = entries_.front().seq;
  std::size_t skip = after_seq < first ? 0 : static_cast<std::size_t>(after_seq - first + 1);
  out.reserve(entries_.size() - skip);
  for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(skip); it != entries_.end(); ++it)
    out.push_back(*it);
  return out;
}

std::uint64_t EventBus::next_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

EventBus& event_bus() {
  static EventBus* bus = new EventBus();
  return *bus;
}

void publish_event(MonitorEvent event) {
  // Every text is masked, not only node failures and node logs: an engine or connection
  // message may quote a resolved secret too, and the journal and monitor are outside eyes.
  for_each_text(event, [](std::string& text) {
    if (!text.empty()) text = secrets::mask_secrets(text);
  });
  send_to_journal(event);
  event_bus().push(std::move(event));
}

}  // namespace velmora::monitor
