#pragma once
// Chunk writes that run on while the node gathers the next chunk. Up to two chunks wait for
// the table at a time (one being written, one queued), so the rows held stay within three
// chunks. Where chunks written back to back share one bulk, more may be queued (up to about
// kQueuedRows rows), and a bulk holds many more (up to about kJoinedRows rows, whose data
// went out already and whose records it keeps packed), so that the bulks are large. They reach
// the table one after another, in order, and nothing given after a failed chunk is written.
// Queued chunks are written back to back on one pooled connection, so the next write starts as
// soon as the one before it ends; the connection goes back to the pool whenever no chunk waits,
// and after a second of writes. The writes run as tasks of their own that own what they write;
// a node body unwound while a write is in flight stops the writing after the chunk in hand, and
// its blocking job still gives its connection back.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "db/sql_write/table_write_spec.h"
#include "engine/node_kit.h"

namespace velmora::nodes::sink_db {

class ChunkWriteAhead {
 public:
  static constexpr std::size_t kMaxPending = 2;
  static constexpr std::uint64_t kQueuedRows = 8192;
  static constexpr std::uint64_t kJoinedRows = 262144;
  // However small the chunks, no more than this many are queued, or wait in all.
  static constexpr std::uint64_t kMaxQueued = 64;
  static constexpr std::uint64_t kMaxJoined = 512;
  // How long a turn holding chunks in one bulk waits for the node's next chunk.
  static constexpr std::chrono::milliseconds kJoinWait{10};

  ChunkWriteAhead() = default;
  ~ChunkWriteAhead();
  ChunkWriteAhead(const ChunkWriteAhead&) = delete;
  ChunkWriteAhead& operator=(const ChunkWriteAhead&) = delete;

  // Chunks given whose outcome has not been taken yet.
  bool busy() const { return pending_ > 0; }
  // Chunks of `chunk_rows` rows may share one bulk (PostgreSQL's COPY of plain inserts): more of
  // them may be queued, and many more wait in the bulk.
  void let_chunks_join(std::uint64_t chunk_rows) {
    const std::uint64_t rows = std::max<std::uint64_t>(chunk_rows, 1);
    max_queued_ = std::max<std::size_t>(kMaxPending, std::min<std::uint64_t>(kQueuedRows / rows, kMaxQueued));
    max_pending_ = std::max<std::size_t>(2 * max_queued_, std::min<std::uint64_t>(kJoinedRows / rows, kMaxJoined));
  }
  // Waits until another chunk may be given: true when the oldest outcome must be taken first
  // (it is there to take without waiting), false when the chunk may go now.
  asio::awaitable<bool> wait_room();
  // The column types the writes find, for chunks read ahead of their write.
  const std::shared_ptr<db::sql_write::ColumnTypeNotes>& column_notes() const { return column_notes_; }
  // Queues `spec` for writing on a pooled connection; only once wait_room() answered false.
  void start(db::DbConnection connection, db::sql_write::TableWriteSpec spec);
  // Waits for the oldest chunk given and takes its outcome; only when busy. A write that
  // crashed rethrows here, as it would have in the body's own wait.
  asio::awaitable<Result<db::sql_write::TableWriteResult>> finish();

  enum class Woken : std::uint8_t { input, deadline, written };
  // Waits until the input has rows or has ended, the deadline (if any) passes or the oldest
  // chunk (if any) is written, whichever comes first. Takes no rows, so none can be lost to
  // the losing wait.
  asio::awaitable<Woken> wait_input(engine::PortReceiver& input,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct State;
  static asio::awaitable<void> write_task(std::shared_ptr<State> state, db::DbConnection connection,
                                          std::uint64_t turn);
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
  std::shared_ptr<db::sql_write::ColumnTypeNotes> column_notes_ =
      std::make_shared<db::sql_write::ColumnTypeNotes>();
  std::size_t pending_ = 0;
  std::size_t max_pending_ = kMaxPending;
  std::size_t max_queued_ = kMaxPending;
  std::uint64_t turns_ = 0;
  runtime::JoinHandle<void> task_;
};

}  // namespace velmora::nodes::sink_db
