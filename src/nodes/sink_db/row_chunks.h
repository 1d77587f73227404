#pragma once
// The rows of a sink's input gathered into chunks: a chunk is due when it holds the batch size,
// when its first row has waited the flush interval, or at the end of input. A row already
// queued is taken even when the interval has passed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/node_kit.h"

namespace velmora::nodes::sink_db {

class RowChunks {
 public:
  RowChunks(engine::PortReceiver& input, std::uint64_t batch_size, std::uint64_t flush_interval_ms)
      : reader_(input), batch_size_(batch_size == 0 ? 1 : batch_size), interval_ms_(flush_interval_ms) {}
  RowChunks(const RowChunks&) = delete;
  RowChunks& operator=(const RowChunks&) = delete;

  // The next chunk (never empty) into `chunk`; false once the input has ended and every row
  // was given.
  asio::awaitable<bool> next(std::vector<plan::Row>& chunk) { return next_chunk(this, &chunk); }

 private:
  static asio::awaitable<bool> next_chunk(RowChunks* self, std::vector<plan::Row>* out);
  void give(std::vector<plan::Row>& out);

  engine::RowBatchReader reader_;
  std::size_t position_ = 0;  // the next row of reader_.rows() not yet in a chunk
  bool ended_ = false;
  std::uint64_t batch_size_;
  std::uint64_t interval_ms_;
  std::vector<plan::Row> gathering_;
  std::optional<engine::NodeClock::time_point> due_;
};

}  // namespace velmora::nodes::sink_db
