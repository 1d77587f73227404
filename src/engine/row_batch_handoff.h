#pragma once
// Rows handed from a blocking thread (a generator script, a file reader) to the node's task,
// in batches, with at most a few batches in flight: the thread waits when the task has
// fallen behind, so a producer of millions of rows holds only what is in flight, and the
// output port's back-pressure reaches the producer.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/unbounded_queue.h"
#include "plan/row.h"

namespace velmora::engine {

class RowBatchHandoff {
 public:
  static constexpr std::size_t kBatchRows = 256;
  static constexpr std::size_t kBatchesInFlight = 4;

  // The producer's side. Both answer false once nobody takes rows any more (the batch is
  // then dropped), which tells the producer to stop.
  bool push(plan::Row row) {
    if (pending_.capacity() == 0) pending_.reserve(kBatchRows);
    pending_.push_back(std::move(row));
    if (pending_.size() >= kBatchRows) return flush();
    return true;
  }
  bool flush() {
    if (pending_.empty()) return true;
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return in_flight_ < kBatchesInFlight || stopped_; });
      if (stopped_) {
        pending_.clear();
        return false;
      }
      ++in_flight_;
    }
    batches_.push(std::move(pending_));
    pending_ = std::vector<plan::Row>();
    pending_.reserve(kBatchRows);
    return true;
  }
  // No more batches: the task's next() ends once it has taken what is queued.
  void finish() { batches_.close(); }

  // The task's side.
  asio::awaitable<std::optional<std::vector<plan::Row>>> next() {
    auto popping = batches_.pop();
    std::optional<std::vector<plan::Row>> batch = co_await std::move(popping);
    if (batch) {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    space_.notify_one();
    co_return batch;
  }
  // Lets a waiting producer go; every later push or flush answers false.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    space_.notify_all();
  }

 private:
  std::vector<plan::Row> pending_;  // the producer's thread only
  std::mutex mutex_;
  std::condition_variable space_;
  std::size_t in_flight_ = 0;
  bool stopped_ = false;
  runtime::UnboundedQueue<std::vector<plan::Row>> batches_;
};

}  // namespace velmora::engine
