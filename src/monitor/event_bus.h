#pragma once
// The process-wide ring of the most recent monitor events, read by the monitor pusher, and
// publish_event, the one way any part of the runner emits an event.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "monitor/monitor_event.h"

namespace velmora::monitor {

struct EventBusEntry {
  MonitorEvent event;
  std::uint64_t seq = 0;    // 1 for the first event, then without gaps
  std::uint64_t ts_ms = 0;  // when the entry was appended
};

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 10000;

  // push_bus_event: evicts the oldest entry when full, numbers the event and stamps it.
  void push(MonitorEvent event);
  // Copies, oldest first, every entry whose seq is greater than after_seq.
  std::vector<EventBusEntry> entries_after(std::uint64_t after_seq) const;
  // The seq the next published event will get.
  std::uint64_t next_seq() const;

 private:
  mutable std::mutex mutex_;
  std::deque<EventBusEntry> entries_;
  std::uint64_t next_seq_ = 1;
};

// Created on first use and never destroyed, so publishers that run while the process exits
// (the sampler thread, a late node task) never see a dead bus.
EventBus& event_bus();

// Masks every text of the event, hands a time-stamped copy to the run journal when one is
// open, and appends the event to the bus. Never fails; callable from any thread.
void publish_event(MonitorEvent event);

}  // namespace velmora::monitor
