#pragma once
// The unbounded queue from event publishers to the journal writer thread. A send never waits
// and never fails for lack of room, so a slow disk never slows a node; memory grows instead.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "monitor/monitor_event.h"

namespace velmora::monitor {

struct JournalItem {
  SharedEvent event;
  std::uint64_t ts_ms = 0;
};

class JournalChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<JournalItem> items;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool receiver_waiting = false;  // only then does a send need to wake it
  };
};

// The one sending end; dropping it ends the channel once the receiver has taken every item.
class JournalChannel::Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();
  // False (the item dropped) when the receiver is gone.
  bool send(JournalItem item);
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
  ~Receiver();
  // Waits for items and takes every queued one, oldest first; none once the sender is gone
  // and the queue is empty.
  std::deque<JournalItem> receive_all();

 private:
  friend class JournalChannel;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmora::monitor
