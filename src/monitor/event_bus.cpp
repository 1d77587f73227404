#include "monitor/event_bus.h"

#include "base/secrets.h"
#include "monitor/run_journal.h"
#include "base/wall_clock.h"

namespace velmora::monitor {
namespace {

bool is_final(const MonitorEvent& event) {
  return std::holds_alternative<RunCompleted>(event) || std::holds_alternative<RunFailed>(event);
}

}  // namespace

void EventBus::append(Slot slot, Evicted& evicted) {
  slot.seq = next_seq_++;
  if (slot.event && is_final(*slot.event)) last_final_seq_ = slot.seq;
  if (ring_.size() < kCapacity) {
    ring_.push_back(std::move(slot));
    return;
  }
  // Full: the newest entry takes the place of the oldest.
  Slot& oldest = ring_[oldest_];
  evicted.event = std::move(oldest.event);
  if (oldest.lines != nullptr && oldest.line + 1 == (*oldest.lines)->size()) {
    evicted.lines = std::move(held_lines_.front());
    held_lines_.pop_front();
  }
  oldest = std::move(slot);
  oldest_ = oldest_ + 1 == ring_.size() ? 0 : oldest_ + 1;
}

void EventBus::push(SharedEvent event) {
  const bool final_event = is_final(*event);
  Evicted evicted;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    append(Slot{std::move(event), nullptr, 0, 0, wall_clock::unix_time_ms()}, evicted);
  }
  if (final_event) final_event_.notify_all();
}

void EventBus::push_lines(std::shared_ptr<const NodeLogLines> lines) {
  if (lines->empty()) return;
  // What is evicted is let go after the lock is released.
  std::vector<Evicted> evicted;
  std::lock_guard lock(mutex_);
  const std::uint64_t ts_ms = wall_clock::unix_time_ms();
  held_lines_.push_back(std::move(lines));
  const std::shared_ptr<const NodeLogLines>& held = held_lines_.back();
  for (std::size_t i = 0; i < held->size(); ++i) {
    Evicted out;
    append(Slot{nullptr, &held, i, 0, ts_ms}, out);
    if (out.event || out.lines) evicted.push_back(std::move(out));
  }
}

void EventBus::push(MonitorEvent event) { push(std::make_shared<const MonitorEvent>(std::move(event))); }

std::size_t EventBus::first_after(std::uint64_t after_seq) const {
  if (ring_.empty() || next_seq_ - 1 <= after_seq) return ring_.size();
  // Sequence numbers in the ring are contiguous, so the first wanted entry is found by index.
  const std::uint64_t first = ring_[oldest_].seq;
  return after_seq < first ? 0 : static_cast<std::size_t>(after_seq - first + 1);
}

template <class Keep>
void EventBus::copy_slots(std::size_t from, Keep keep, std::vector<TakenSlot>& out) const {
  std::size_t at = oldest_ + from;
  if (at >= ring_.size()) at -= ring_.size();
  for (std::size_t left = ring_.size() - from; left > 0; --left) {
    const Slot& slot = ring_[at];
    if (keep(slot)) {
      out.push_back(TakenSlot{slot.event, slot.lines ? *slot.lines : nullptr, slot.line, slot.seq, slot.ts_ms});
    }
    if (++at == ring_.size()) at = 0;
  }
}

std::vector<SharedBusEntry> EventBus::entries_of(std::vector<TakenSlot>& slots) {
  std::vector<SharedBusEntry> out;
  out.reserve(slots.size());
  for (TakenSlot& slot : slots) {
    SharedEvent event = slot.event ? std::move(slot.event)
                                   : std::make_shared<const MonitorEvent>(slot.lines->event(slot.line));
    out.push_back(SharedBusEntry{std::move(event), slot.seq, slot.ts_ms});
  }
  slots.clear();
  return out;
}

namespace {

// The events of lines one after the other, in one event whose texts keep their room, for a
// filter that looks at each.
class LineEvent {
 public:
  const MonitorEvent& of(const NodeLogLines& lines, std::size_t i) {
    NodeLog& log = std::get<NodeLog>(event_);
    if (&lines != filled_) {
      lines.fill(i, log);
      filled_ = &lines;
    } else {
      log.row_num = lines.row_num(i);
      log.message = lines.message(i);
    }
    return event_;
  }

 private:
  MonitorEvent event_{std::in_place_type<NodeLog>};
  const NodeLogLines* filled_ = nullptr;
};

}  // namespace

std::vector<SharedBusEntry> EventBus::shared_entries_after(std::uint64_t after_seq) const {
  std::vector<TakenSlot> slots;
  {
    std::lock_guard lock(mutex_);
    const std::size_t from = first_after(after_seq);
    slots.reserve(ring_.size() - from);
    copy_slots(from, [](const Slot&) { return true; }, slots);
  }
  return entries_of(slots);
}

std::vector<SharedBusEntry> EventBus::shared_entries_after(std::uint64_t after_seq,
                                                           const std::function<bool(const MonitorEvent&)>& keep,
                                                           std::uint64_t& newest) const {
  std::vector<TakenSlot> slots;
  {
    std::lock_guard lock(mutex_);
    const std::size_t from = first_after(after_seq);
    if (from == ring_.size()) return {};
    // The events of pushed lines differ only in row number and message, which keep does not
    // look at: it is asked about the first of them looked at, and its answer holds for the rest.
    LineEvent line_event;
    const NodeLogLines* asked = nullptr;
    bool kept = false;
    copy_slots(from, [&](const Slot& slot) {
      if (slot.event) return keep(*slot.event);
      const NodeLogLines& lines = **slot.lines;
      if (&lines != asked) {
        asked = &lines;
        kept = keep(line_event.of(lines, slot.line));
      }
      return kept;
    }, slots);
    newest = next_seq_ - 1;
  }
  return entries_of(slots);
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
void mask_text(std::string& text) {
  if (!text.empty()) text = secrets::mask_secrets(text);
}

void mask(MonitorEvent& event) {
  if (secrets::any_secret_registered()) for_each_text(event, mask_text);
}

}  // namespace

void publish_event(MonitorEvent event) {
  mask(event);
  SharedEvent shared = std::make_shared<const MonitorEvent>(std::move(event));
  send_to_journal(shared);
  event_bus().push(std::move(shared));
}

void publish_log_lines(std::shared_ptr<NodeLogLines> lines) {
  if (lines->empty()) return;
  if (secrets::any_secret_registered()) lines->for_each_text(mask_text);
  std::shared_ptr<const NodeLogLines> published = std::move(lines);
  send_lines_to_journal(published);
  event_bus().push_lines(std::move(published));
}

}  // namespace velmora::monitor
