#pragma once
// A chunk write that runs on while the node gathers the next chunk. At most one write is in
// flight, so the rows held stay within two chunks, and the chunks reach the table in order.
// The write runs as a task of its own that owns what it writes; a node body unwound while a
// write is in flight aborts that task, and its blocking job still gives its connection back.
#include <chrono>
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
  ChunkWriteAhead() = default;
  ~ChunkWriteAhead();
  ChunkWriteAhead(const ChunkWriteAhead&) = delete;
  ChunkWriteAhead& operator=(const ChunkWriteAhead&) = delete;

  // A write was started and its outcome not yet taken.
  bool busy() const { return state_ != nullptr; }
  // Its outcome is there to take without waiting.
  bool done() const;
  // Starts writing `spec` on a pooled connection; only when not busy.
  void start(db::DbConnection connection, db::sql_write::TableWriteSpec spec);
  // Waits for the write in flight and takes its outcome; only when busy. A write that crashed
  // rethrows here, as it would have in the body's own wait.
  asio::awaitable<Result<db::sql_write::TableWriteResult>> finish();

  enum class Woken : std::uint8_t { input, deadline, written };
  // Waits until the input has rows or has ended, the deadline (if any) passes or the write in
  // flight (if any) is done, whichever comes first. Takes no rows, so none can be lost to the
  // losing wait.
  asio::awaitable<Woken> wait_input(engine::PortReceiver& input,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct State;
  static asio::awaitable<void> write_task(std::shared_ptr<State> state, db::DbConnection connection,
                                          db::sql_write::TableWriteSpec spec);
  std::shared_ptr<State> state_;
  runtime::JoinHandle<void> task_;
};

}  // namespace velmora::nodes::sink_db
