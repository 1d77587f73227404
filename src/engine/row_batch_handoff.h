#pragma once
// Rows made on a blocking thread (a generator script, a file reader) go straight into the
// node's output channel, a batch at a time: the thread waits for room there, so the output's
// back-pressure reaches the producer and a producer of millions of rows holds one batch. The
// node's task does not touch the rows; it waits for the thread and reads the count.
//
// The handoff holds a sender of the output channel of its own until the producer finishes
// or the handoff is stopped, whichever comes first. A batch is sent through that one sender,
// never a copy of it: a sender that goes away wakes the receiver, and a wake per batch would
// have the two threads trade places on every batch instead of once per few (the channel wakes
// the receiver itself once enough is queued, or when the producer waits for room or ends). Stopping (the task ends, however) lets a
// producer waiting for room go at once, ends the handoff's share of the output and makes
// every later push or flush answer false.
//
// The lane work a batch wakes (the stages that read it) runs on the producer's thread right
// after the send, while the rows are still in that core's cache; the producer goes on once that
// work waits again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/port_channel.h"
#include "expr/sequence_hook.h"
#include "plan/row.h"
#include "runtime/serial_executor.h"

namespace velmora::engine {

class RowBatchHandoff {
 public:
  static constexpr std::size_t kBatchRows = kRowBatch;
  // Functions of the lane run after a batch before the producer goes on: enough for the stages
  // to take the batch through, few enough that a lane kept busy from elsewhere lets it go.
  static constexpr std::size_t kHelpTurn = 256;

  // Called on the producer's thread after each batch the output took, with the rows it has
  // taken so far; never after stop() has returned.
  using DeliveredHook = std::function<void(std::uint64_t delivered)>;

  explicit RowBatchHandoff(const PortSender& output, DeliveredHook hook = {})
      : sender_(std::make_shared<PortSender>(output)), hook_(std::move(hook)) {}

  // The producer's side. Both answer false once nobody takes rows any more (the receiving
  // side is gone, or the handoff was stopped); the rows held are then dropped, which tells
  // the producer to stop.
  bool push(plan::Row&& row) {
    if (pending_.capacity() == 0) pending_.reserve(kBatchRows);
    pending_.push_back(std::move(row));
    return send_if_full();
  }
  // The next row of the batch, without values, made where it stays for the producer to fill:
  // no row is made elsewhere, moved in and dropped. send_if_full() once it is filled.
  plan::Row& add_row(plan::RowSchemaPtr schema) {
    if (pending_.capacity() == 0) pending_.reserve(kBatchRows);
    return pending_.emplace_back(std::move(schema));
  }
  // Sends the batch when it is full; false as push.
  bool send_if_full() { return pending_.size() < kBatchRows || flush(); }
  bool flush() {
    if (pending_.empty()) return !refused_.load(std::memory_order_acquire);
    std::shared_ptr<PortSender> sender;
    {
      std::lock_guard lock(mutex_);
      if (!sender_) {
        pending_.clear();
        return false;
      }
      // The producer's own hold on the sender for the send; stop() may drop the handoff's
      // meanwhile, and the sender then ends with this send.
      sender = sender_;
    }
    const std::size_t n = pending_.size();
    // The lane's work this batch wakes is held for this thread (see SerialHelp); on a failed
    // send it goes to the runtime's workers instead.
    runtime::SerialHelp help;
    SendStatus status = sender->send_rows_blocking(pending_, &control_);
    sender.reset();
    if (status != SendStatus::sent) {
      refuse();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (!sender_) return false;
      delivered_.fetch_add(n, std::memory_order_relaxed);
      if (hook_) hook_(delivered_.load(std::memory_order_relaxed));
    }
    // It runs here, on the rows while they are in this core's cache. The producer's counters
    // are not the lane's.
    expr::SequenceHookScope detached(nullptr);
    help.run_held(kHelpTurn);
    return true;
  }
  // The producer is done: the handoff's share of the output ends. Rows not flushed are dropped.
  void finish() {
    pending_.clear();
    std::lock_guard lock(mutex_);
    sender_.reset();
  }

  // The task's side (or any thread's).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      sender_.reset();
      hook_ = nullptr;
    }
    control_.call_off();
  }
  // Rows the output took.
  std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
  // Whether a push or flush found nobody taking rows.
  bool refused() const { return refused_.load(std::memory_order_acquire); }

 private:
  void refuse() {
    refused_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    sender_.reset();
  }

  std::vector<plan::Row> pending_;  // the producer's thread only
  std::mutex mutex_;
  std::shared_ptr<PortSender> sender_;
  DeliveredHook hook_;
  BlockingSendControl control_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> refused_{false};
};

}  // namespace velmora::engine
