#pragma once
// Rows made on several threads from records found on one. Finding where a record of a text
// file ends is cheap, making its row is not: the reading thread gathers records in chunks,
// jobs on the blocking pool make their rows, and the reading thread hands them on in the
// file's order. A failure while a chunk's rows are made ends that chunk and comes after the
// rows before it; a failure of the reading ends the read once the rows of the records read
// before it are out: both as when one thread does it all.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formats/file_reader.h"
#include "plan/row.h"

namespace velmora::runtime {
class BlockingPool;
}

namespace velmora::formats {

// Every chunk costs a job on the pool and a wake of the reading thread: with short records
// those cost more than the rows of a small chunk take to make, so a chunk holds a thousand of
// them. A chunk also ends at a MiB of text, so that long records hold no more memory in flight
// than a few chunks of short ones.
struct RecordChunkLimits {
  std::size_t records = 1024;
  std::size_t bytes = std::size_t{1} << 20;
  std::size_t in_flight = 3;
};

class RecordChunk {
 public:
  RecordChunk() = default;
  RecordChunk(const RecordChunk&) = delete;
  RecordChunk& operator=(const RecordChunk&) = delete;
  virtual ~RecordChunk() = default;

  // On the reading thread, while the chunk is gathered: `number` goes with the record to
  // make_record_rows (a line number, a record count).
  void add(std::string_view record, std::uint64_t number) {
    spans_.push_back({bytes_.size(), record.size(), number});
    bytes_.append(record);
  }
  bool full(const RecordChunkLimits& limits) const {
    return spans_.size() >= limits.records || bytes_.size() >= limits.bytes;
  }
  bool empty() const { return spans_.empty(); }

  // On a pool thread, or on the reading thread for a chunk not worth a job.
  void make_rows();
  // On the reading thread: waits for the rows, hands them on; false once the delivery is
  // closed. The chunk's failure after its rows.
  Result<bool> deliver(RowDelivery& delivery);
  // Empty again for the next records, keeping the room its text and rows took unless a long
  // record made the text far larger than a chunk's.
  void reset(const RecordChunkLimits& limits);

 protected:
  // The rows of one record, appended to `rows`, or the failure that ends the chunk.
  virtual Result<void> make_record_rows(std::string_view record, std::uint64_t number,
                                        std::vector<plan::Row>& rows) = 0;
  // On the reading thread, just before the chunk's row `index` is handed on.
  virtual void handing_on(std::size_t /*index*/) {}
  // What make_record_rows kept beside the rows, dropped for the next records.
  virtual void reset_made() {}

 private:
  struct Span {
    std::size_t offset;
    std::size_t size;
    std::uint64_t number;
  };
  std::string bytes_;
  std::vector<Span> spans_;
  std::vector<plan::Row> rows_;
  std::optional<Error> failure_;
  std::exception_ptr fault_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
};

// Adds the next record to the chunk and answers true, or false at the end of the records. A
// failure ends the read after the rows of the records added before it.
using NextRecord = std::function<Result<bool>(RecordChunk& chunk)>;
using NewRecordChunk = std::function<std::shared_ptr<RecordChunk>()>;

// Reads every record through `next` on this thread while the delivery is open. At most
// `limits.in_flight` chunks wait for their rows or their turn; chunks are reused once
// delivered. Records that fit in one chunk have their rows made here, without a job.
Result<void> read_record_chunks(const NextRecord& next, const NewRecordChunk& new_chunk, RowDelivery& delivery,
                                runtime::BlockingPool& pool, const RecordChunkLimits& limits = {});

}  // namespace velmora::formats
