#pragma once
// The queue from event publishers to the journal writer thread. It holds at most `capacity`
// events, the events of NodeLogLines counted each (lines larger than that go in alone, into an
// empty queue): a publisher that finds it full waits until the writer takes what is queued, so a
// writer that lags slows the publishers instead of letting events pile up in memory. The writer
// needs nothing a publisher holds (it takes the queue's own lock only), so such a wait always
// ends: once the writer has taken the queue, or at once when the writer is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "monitor/monitor_event.h"
#include "monitor/node_log_lines.h"

namespace velmora::monitor {

// One event, or the events of `lines` when they are set.
struct JournalItem {
  SharedEvent event;
  std::uint64_t ts_ms = 0;
  std::shared_ptr<const NodeLogLines> lines;
};

class JournalChannel {
 public:
  // Enough for the writer to render one full queue while the publishers fill the next, small
  // enough that the two hold a few MB of events.
  static constexpr std::size_t kDefaultCapacity = 8192;

  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create(std::size_t capacity = kDefaultCapacity);

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable ready;  // the receiver waits for items
    std::condition_variable room;   // a sender waits for the queue to be taken
    std::vector<JournalItem> items;
    std::size_t events = 0;  // in items
    const std::size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool receiver_waiting = false;  // only then does a send need to wake it
    bool receiver_lingering = false;  // then only a send that fills half the queue wakes it
    std::size_t senders_waiting = 0;  // only then does a take need to wake them
  };
};

// The one sending end; dropping it ends the channel once the receiver has taken every item.
class JournalChannel::Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();
  // Waits while the queue is full; false (the item dropped) when the receiver is gone.
  bool send(JournalItem item);
  // send of each item in turn, those that fit the queue queued under one lock and with one
  // wake-up of the receiver (an item that does not fit waits for the queue to be taken); false
  // (the items not queued dropped) when the receiver is gone.
  bool send_all(std::span<JournalItem> items);
  // Same as dropping the sender.
  void close();

 private:
  friend class JournalChannel;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class JournalChannel::Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = delete;
  // Lets a waiting sender go (its item dropped).
  ~Receiver();
  // Waits for items and takes every queued one, oldest first; none once the sender is gone
  // and the queue is empty. `spent`, the items taken last, is emptied and becomes the queue, so
  // that the two sides pass the same room back and forth instead of allocating it on one thread
  // and freeing it on the other.
  std::vector<JournalItem> receive_all(std::vector<JournalItem> spent = {});
  // Waits, at most `linger`, for the queue to hold half its capacity of events, then takes every
  // queued item (none when none came, or once the sender is gone with the queue empty): a
  // receiver that has work to finish (lines short of a write) lets a busy sender fill the
  // queue rather than wake it for each send, yet finishes within `linger` when the sends stop.
  std::vector<JournalItem> receive_lingering(std::chrono::milliseconds linger, std::vector<JournalItem> spent = {});
  // Takes every queued item without waiting: none when the queue is empty.
  std::vector<JournalItem> take_queued(std::vector<JournalItem> spent = {});

 private:
  friend class JournalChannel;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Under the lock: takes the queue, leaving `spent` (empty) in its place, then lets waiting
  // senders go once the lock is released.
  std::vector<JournalItem> take(std::unique_lock<std::mutex>& lock, std::vector<JournalItem>& spent);
  std::shared_ptr<State> state_;
};

}  // namespace velmora::monitor
