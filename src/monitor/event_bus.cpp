#include "monitor/event_bus.h"

#include "base/json.h"
#include "base/secrets.h"
#include "monitor/run_journal.h"
#include "base/wall_clock.h"

namespace velmora::monitor {
namespace {

bool is_final(const MonitorEvent& event) {
  return std::holds_alternative<RunCompleted>(event) || std::holds_alternative<RunFailed>(event);
}

}  // namespace

void EventBus::append(Record record, std::vector<Record>& evicted) {
  record.seq = next_seq_;
  const std::size_t events = record.events();
  next_seq_ += events;
  if (record.event && is_final(*record.event)) last_final_seq_ = record.seq;
  if (records_ == ring_.size()) {
    // Full of records (not of events): a ring twice as large, oldest first.
    std::vector<Record> larger(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < records_; ++i) larger[i] = std::move(this->record(i));
    ring_ = std::move(larger);
    oldest_ = 0;
  }
  this->record(records_++) = std::move(record);
  events_ += events;
  // The oldest events go until kCapacity are left: whole records, or the first events of lines.
  while (events_ > kCapacity) {
    Record& oldest = ring_[oldest_];
    const std::size_t excess = events_ - kCapacity;
    if (oldest.events() > excess) {
      oldest.first += excess;
      oldest.seq += excess;
      events_ -= excess;
      break;
    }
    events_ -= oldest.events();
    evicted.push_back(std::move(oldest));
    oldest = Record{};
    oldest_ = oldest_ + 1 == ring_.size() ? 0 : oldest_ + 1;
    --records_;
  }
}

void EventBus::push(SharedEvent event) {
  const bool final_event = is_final(*event);
  std::vector<Record> evicted;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    append(Record{std::move(event), nullptr, 0, 0, wall_clock::unix_time_ms()}, evicted);
  }
  if (final_event) final_event_.notify_all();
}

void EventBus::push_lines(std::shared_ptr<const NodeLogLines> lines) {
  if (lines->empty()) return;
  std::vector<Record> evicted;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  append(Record{nullptr, std::move(lines), 0, 0, wall_clock::unix_time_ms()}, evicted);
}

void EventBus::push(MonitorEvent event) { push(std::make_shared<const MonitorEvent>(std::move(event))); }

std::pair<std::size_t, std::size_t> EventBus::first_after(std::uint64_t after_seq) const {
  if (records_ == 0 || next_seq_ - 1 <= after_seq) return {records_, 0};
  const std::uint64_t wanted = std::max(after_seq + 1, record(0).seq);
  // Records hold contiguous runs of seqs in order: the one that holds `wanted` is searched.
  std::size_t low = 0;
  std::size_t high = records_ - 1;
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (record(mid).seq <= wanted) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return {low, static_cast<std::size_t>(wanted - record(low).seq)};
}

template <class Keep>
void EventBus::copy_slots(std::pair<std::size_t, std::size_t> from, Keep keep, std::vector<TakenSlot>& out) const {
  for (std::size_t i = from.first; i < records_; ++i) {
    const Record& r = record(i);
    const std::size_t skip = i == from.first ? from.second : 0;
    if (!keep(r, r.first + skip)) continue;
    if (r.event) {
      out.push_back(TakenSlot{r.event, nullptr, 0, r.seq, r.ts_ms});
      continue;
    }
    for (std::size_t k = skip; k < r.events(); ++k)
      out.push_back(TakenSlot{nullptr, r.lines, r.first + k, r.seq + k, r.ts_ms});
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
      log.message.clear();
      json::append_unescaped(lines.escaped_message(i), log.message);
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
    const auto from = first_after(after_seq);
    if (from.first == records_) return {};
    slots.reserve(events_);
    copy_slots(from, [](const Record&, std::size_t) { return true; }, slots);
  }
  return entries_of(slots);
}

std::vector<SharedBusEntry> EventBus::shared_entries_after(std::uint64_t after_seq,
                                                           const std::function<bool(const MonitorEvent&)>& keep,
                                                           std::uint64_t& newest) const {
  std::vector<TakenSlot> slots;
  {
    std::lock_guard lock(mutex_);
    const auto from = first_after(after_seq);
    if (from.first == records_) return {};
    // The events of pushed lines differ only in row number and message, which keep does not
    // look at: it is asked about the first of them looked at, and its answer holds for the rest.
    LineEvent line_event;
    copy_slots(from, [&](const Record& r, std::size_t line) {
      return r.event ? keep(*r.event) : keep(line_event.of(*r.lines, line));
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
