#pragma once
// The process-wide ring of the most recent monitor events, read by the monitor pusher, and
// publish_event, the one way any part of the runner emits an event.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "monitor/monitor_event.h"
#include "monitor/node_log_lines.h"

namespace velmora::monitor {

struct SharedBusEntry {
  SharedEvent event;
  std::uint64_t seq = 0;    // 1 for the first event, then without gaps
  std::uint64_t ts_ms = 0;  // when the entry was appended
};

// An entry with its own copy of the event.
struct EventBusEntry {
  MonitorEvent event;
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
};

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 10000;

  // push_bus_event: evicts the oldest entry when full, numbers the event and stamps it.
  void push(SharedEvent event);
  void push(MonitorEvent event);
  // push of each event of the lines in turn, under one lock and with one stamp. The bus keeps
  // the lines rather than an event for each: a reader gets each as its own event, made when
  // it reads it.
  void push_lines(std::shared_ptr<const NodeLogLines> lines);
  // Every entry whose seq is greater than after_seq, oldest first, sharing the events.
  std::vector<SharedBusEntry> shared_entries_after(std::uint64_t after_seq) const;
  // The same, but only the entries `keep` accepts: a reader that drops most of what it reads
  // (the monitor under a quiet level) shares only what it keeps, and an event of pushed lines
  // that it drops is never made. `keep` runs under the lock, so it must be short, and it must
  // decide a NodeLog by its kind, identifiers, label, level and target only: of the events of
  // pushed lines, which differ in row number and message alone, it sees one. `newest` is
  // set to the seq of the newest entry looked at, and left alone when there is none.
  std::vector<SharedBusEntry> shared_entries_after(std::uint64_t after_seq,
                                                   const std::function<bool(const MonitorEvent&)>& keep,
                                                   std::uint64_t& newest) const;
  // The same with copies of the events.
  std::vector<EventBusEntry> entries_after(std::uint64_t after_seq) const;
  // The seq the next published event will get.
  std::uint64_t next_seq() const;
  // Returns after `timeout`, or as soon as a RunCompleted or RunFailed whose seq is greater
  // than after_seq is on the bus, so that a reader pausing between passes sees the end of
  // the run at once.
  void wait_for_final_event(std::uint64_t after_seq, std::chrono::milliseconds timeout) const;
  // How many readers wait for a final event now.
  std::size_t final_event_waiters() const;

 private:
  // What the ring holds: one event, or the events of pushed lines from their `first`-th on
  // (those before it evicted), numbered on from seq. A push of lines takes one record, not one
  // for each of its events: a reader gets each of them as an entry of its own.
  struct Record {
    SharedEvent event;
    std::shared_ptr<const NodeLogLines> lines;
    std::size_t first = 0;
    std::uint64_t seq = 0;    // of its oldest event held
    std::uint64_t ts_ms = 0;
    std::size_t events() const { return lines ? lines->size() - first : 1; }
  };
  // An entry taken by a reader: its event, or the lines that hold it and its place there.
  struct TakenSlot {
    SharedEvent event;
    std::shared_ptr<const NodeLogLines> lines;
    std::size_t line = 0;
    std::uint64_t seq = 0;
    std::uint64_t ts_ms = 0;
  };

  // Under the lock: numbers and appends the record, then evicts the oldest events down to
  // kCapacity, moving the records they leave into `evicted` (to be let go once the lock is
  // released).
  void append(Record record, std::vector<Record>& evicted);
  Record& record(std::size_t i) { return ring_[(oldest_ + i) % ring_.size()]; }
  const Record& record(std::size_t i) const { return ring_[(oldest_ + i) % ring_.size()]; }
  // Under the lock: the first entry whose seq is greater than after_seq, as the index of its
  // record and its place in it; the index is records_ when there is none.
  std::pair<std::size_t, std::size_t> first_after(std::uint64_t after_seq) const;
  // Under the lock: appends to out, oldest first, the entries from the first_after on that
  // keep(record, its place) accepts, asked once for each record.
  template <class Keep>
  void copy_slots(std::pair<std::size_t, std::size_t> from, Keep keep, std::vector<TakenSlot>& out) const;
  // Outside the lock: the entries of the slots, each line made into its event.
  static std::vector<SharedBusEntry> entries_of(std::vector<TakenSlot>& slots);

  mutable std::mutex mutex_;
  mutable std::condition_variable final_event_;
  mutable std::size_t final_event_waiters_ = 0;
  // The records of the newest events, at most kCapacity events: records_ of them from oldest_
  // on, wrapping round. A ring of its own rather than a queue that frees and takes a block
  // every few events; it grows while it is full, and never holds more records than events.
  std::vector<Record> ring_;
  std::size_t oldest_ = 0;
  std::size_t records_ = 0;
  std::size_t events_ = 0;  // in the records
  std::uint64_t next_seq_ = 1;
  std::uint64_t last_final_seq_ = 0;
};

// Created on first use and never destroyed, so publishers that run while the process exits
// (the sampler thread, a late node task) never see a dead bus.
EventBus& event_bus();

// Masks every text of the event (when any secret is registered), hands it with a time
// stamp to the run journal when one is open, and appends it to the bus. Never fails;
// callable from any thread.
void publish_event(MonitorEvent event);
// publish_event of each event of the lines in turn, for a publisher with many at once (a node
// showing every row): they are masked, then the journal takes them in one hand-over, so its
// writer wakes once for all of them rather than once for each, and neither it nor the bus
// makes an event of each. They get one time stamp. Nothing is published when there are none.
void publish_log_lines(std::shared_ptr<NodeLogLines> lines);

}  // namespace velmora::monitor
