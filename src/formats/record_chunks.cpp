/*
 * Gathers records into chunks on the reading thread, has pool jobs make their rows and delivers
 * the chunks in reading order. A chunk goes round through gathering, make_rows, deliver and reset.
 * Until done_ is set under the mutex the job alone touches the rows and failures; once deliver has
 * seen it, the reading thread does, so those fields need no lock of their own. The in_flight queue
 * keeps the order, whichever job finishes first.
 */
#include "formats/record_chunks.h"

#include <deque>

#include "runtime/blocking_pool.h"

namespace velmora::formats {

void RecordChunk::make_rows() {
  try {
    rows_.reserve(spans_.size());
    for (const Span& span : spans_) {
      auto made = make_record_rows(std::string_view(bytes_).substr(span.offset, span.size), span.number, rows_);
      if (!made) {
        failure_ = std::move(made).take_error();
        break;
      }
    }
  } catch (...) {
    // Kept for deliver to rethrow on the reading thread. An exception that escaped here would
    // leave done_ unset and deliver waiting for good.
    fault_ = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  ready_.notify_one();
}

Result<bool> RecordChunk::deliver(RowDelivery& delivery) {
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
  }
  // Comes before the rows, so a chunk that threw hands on none of them, unlike one that ended with
  // failure_.
  if (fault_) std::rethrow_exception(fault_);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    handing_on(i);
    if (!delivery.deliver(std::move(rows_[i]))) return false;
  }
  if (failure_) return std::move(*failure_);
  return true;
}

void RecordChunk::reset(const RecordChunkLimits& limits) {
  // With the default limit of 1 MiB, a buffer that grew beyond 2 MiB is given back.
  if (bytes_.capacity() > 2 * limits.bytes) bytes_ = std::string();
  bytes_.clear();
  spans_.clear();
  rows_.clear();
  failure_.reset();
  fault_ = nullptr;
  done_ = false;
  reset_made();
}

Result<void> read_record_chunks(const NextRecord& next, const NewRecordChunk& new_chunk, RowDelivery& delivery,
                                runtime::BlockingPool& pool, const RecordChunkLimits& limits) {
  if (!delivery.open()) return {};
  std::deque<std::shared_ptr<RecordChunk>> in_flight;
  std::vector<std::shared_ptr<RecordChunk>> spare;  // delivered, for the next records
  auto fresh = [&] {
    if (spare.empty()) return new_chunk();
    std::shared_ptr<RecordChunk> chunk = std::move(spare.back());
    spare.pop_back();
    return chunk;
  };
  std::shared_ptr<RecordChunk> chunk = fresh();
  auto submit = [&] {
    // The job holds its own reference, since `chunk` is moved away on the next line and the read
    // may return early while the job still runs.
    pool.submit(runtime::BlockingJob([chunk] { chunk->make_rows(); }));
    in_flight.push_back(std::move(chunk));
  };
  // The oldest chunk delivered: false when the read ends here (the delivery closed).
  auto deliver_oldest = [&]() -> Result<bool> {
    std::shared_ptr<RecordChunk> oldest = std::move(in_flight.front());
    in_flight.pop_front();
    auto go_on = oldest->deliver(delivery);
    if (go_on && *go_on) {
      oldest->reset(limits);
      spare.push_back(std::move(oldest));
    }
    return go_on;
  };

  Result<void> ending;  // the reading's failure, once the rows of the records before it are out
  for (;;) {
    auto got = next(*chunk);
    if (!got) {
      // Held back, not returned: the records gathered so far still go out below, and a failure in
      // one of their chunks is returned instead of this one.
      ending = std::move(got).take_error();
      break;
    }
    if (!*got) break;
    if (!chunk->full(limits)) continue;
    submit();
    chunk = fresh();
    // With a limit of 3, the third submitted chunk makes the thread deliver the oldest, so two are
    // left in flight while the next is gathered.
    if (in_flight.size() < limits.in_flight) continue;
    auto go_on = deliver_oldest();
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
  if (!chunk->empty()) {
    // Records that fit in one chunk are not worth a job and a wake.
    if (in_flight.empty()) {
      chunk->make_rows();
      in_flight.push_back(std::move(chunk));
    } else {
      submit();
    }
  }
  while (!in_flight.empty()) {
    auto go_on = deliver_oldest();
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
  return ending;
}

}  // namespace velmora::formats
