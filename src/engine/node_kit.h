#pragma once
// The node kit: the one header a node body includes. It brings the body's context and ports,
// the definition record of a kind, reading settings, node events, the shared helpers, the
// lane's services a body calls (parameter rows, error rows, the lane abort, the completion of
// other nodes, the named counters), tasks and blocking work (with the handoff of rows made on
// a blocking thread), and the way rows move: a body takes its input a batch at a time and gives its outputs batches,
// so a lane wakes its tasks once per batch rather than once per row.
//
//   RowBatchReader input(*ports.main_input);
//   RowBatchWriter output(*ports.main_output);
//   input.flush_before_waiting(output);
//   while (co_await input.next()) {
//     for (plan::Row& row : input.rows()) {
//       ...                                   // each row's own outcome, in order
//       if (!output.push(std::move(row))) ... // the output is closed
//       if (output.full() && !co_await output.flush()) ...
//     }
//   }
//   co_await output.flush();
//
// A writer never holds rows while its body waits for input: the reader sends them first, so
// a lone row leaves at once and a busy lane moves whole batches. A body that waits on anything
// else (a timer, blocking work, another node) flushes its writers before that wait, and before
// it reports a failure, so the rows made before leave first.
//
// Counts: a row pushed while the port is open counts as handed over (handed()), as a row queued
// in a channel does; the port closing later drops the rows still held, like the rows still
// queued. A push that answers false means nobody reads the port any more.
//
// Rows made on a thread of the blocking pool (a file or query reader, a generator script) go
// through a RowBatchHandoff instead: the thread pushes, each full batch goes straight into the
// output channel, and the body's task only waits for the thread and reads delivered().
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/completion_registry.h"
#include "engine/counter_registry.h"
#include "engine/error_row.h"
#include "engine/fan_out.h"
#include "engine/lane_abort.h"
#include "engine/lane_edges.h"
#include "engine/main_ports.h"
#include "engine/node_context.h"
#include "engine/node_helpers.h"
#include "engine/node_kind.h"
#include "engine/parameter_row.h"
#include "engine/port_channel.h"
#include "engine/row_batch_handoff.h"
#include "engine/send_row.h"
#include "engine/send_routed_rows.h"
#include "monitor/node_events.h"
#include "monitor/node_stats.h"
#include "plan/node_spec.h"
#include "plan/row.h"
#include "runtime/blocking_pool.h"
#include "runtime/task.h"

namespace velmora::engine {

// Rows a body is done with: their value lists go to the pool that readers refill.
void give_back_spent_rows(RowBatch& rows);

// The rows one output port is given, sent a batch at a time. A row pushed while the port is
// open counts as handed over, as a row queued in the channel does; the port closing later
// drops the rows still held, like the rows still queued.
class RowBatchWriter {
 public:
  explicit RowBatchWriter(PortSender& port, std::size_t batch = kRowBatch)
      : port_(&port), batch_(batch), discards_(port.discards()) {
    rows_.reserve(batch_);
  }
  RowBatchWriter(const RowBatchWriter&) = delete;
  RowBatchWriter& operator=(const RowBatchWriter&) = delete;

  // Holds the row for the next batch; false (the row dropped) once the port is closed. A row
  // handed over is moved once, into the batch; one passed as it stands is copied there.
  bool push(plan::Row&& row) {
    if (!open_ || port_->is_closed()) {
      open_ = false;
      return false;
    }
    if (rows_.capacity() == 0) rows_.reserve(batch_);
    rows_.push_back(std::move(row));
    ++handed_;
    return true;
  }
  bool push(const plan::Row& row) { return push(plan::Row(row)); }
  // push(std::move(row)) for a row of a batch whose spent rows the caller gives back later (a
  // RowBatchReader's): when nobody reads the port (a drain) the row is only counted, as handed
  // over and then as delivered with the batch it would have gone in, and stays where it is for
  // its batch to give back. Moved into this batch only to be dropped there, it would be moved,
  // walked and cleared once more for nothing.
  bool pass(plan::Row& row) {
    if (!discards_) return push(std::move(row));
    if (!open_) return false;
    ++passed_;
    ++handed_;
    return true;
  }
  bool full() const { return held() >= batch_; }
  std::size_t held() const { return rows_.size() + passed_; }
  // Sends the rows held; false once the port is closed (the rows held are then dropped).
  asio::awaitable<bool> flush() { return flush_writer(this); }

  bool open() const { return open_; }
  // Rows pushed while the port was open.
  std::uint64_t handed() const { return handed_; }
  // Rows of the batches the port took.
  std::uint64_t delivered() const { return delivered_; }
  PortSender& port() { return *port_; }

 private:
  static asio::awaitable<bool> flush_writer(RowBatchWriter* w) {
    if (w->held() == 0) co_return w->open_;
    if (!w->open_) {
      w->rows_.clear();
      w->passed_ = 0;
      co_return false;
    }
    const std::size_t n = w->held();
    w->passed_ = 0;
    if (!w->rows_.empty()) {
      auto send = w->port_->send_rows(w->rows_);
      SendStatus status = co_await std::move(send);
      if (status != SendStatus::sent) {
        w->open_ = false;
        co_return false;
      }
    }
    w->delivered_ += n;
    co_return true;
  }

  PortSender* port_;
  std::size_t batch_;
  RowBatch rows_;
  const bool discards_;
  std::size_t passed_ = 0;  // rows counted by pass() since the last flush, not held in rows_
  bool open_ = true;
  std::uint64_t handed_ = 0;
  std::uint64_t delivered_ = 0;
};

// The rows of one input port, a batch at a time.
class RowBatchReader {
 public:
  explicit RowBatchReader(PortReceiver& port, std::size_t batch = kRowBatch) : port_(&port), batch_(batch) {
    rows_.reserve(batch_);
  }
  RowBatchReader(const RowBatchReader&) = delete;
  RowBatchReader& operator=(const RowBatchReader&) = delete;

  // Sends what the writer holds before each wait for rows (the writer must outlive the reader's
  // use). A closed output does not stop the reading: the body decides.
  void flush_before_waiting(RowBatchWriter& writer) { writers_.push_back(&writer); }

  // Takes the next batch (rows()); false at the end of input. The rows of the previous batch
  // are dropped first: the body moves out what it keeps. A body that races this wait against
  // another flushes its writers first: a wait cancelled while sending drops what they held.
  asio::awaitable<bool> next() { return next_batch(this); }
  // The same without waiting: true when rows were queued; `ended` tells end of input.
  bool try_next(bool& ended) {
    drop_rows();
    const std::size_t n = port_->try_receive_many(rows_, batch_, ended);
    taken_ += n;
    return n > 0;
  }
  RowBatch& rows() { return rows_; }
  // Rows taken so far.
  std::uint64_t taken() const { return taken_; }
  PortReceiver& port() { return *port_; }

 private:
  // The rows the body left in the batch are spent: their value lists go to the pool that
  // readers refill (moved-out rows have none).
  void drop_rows() {
    if (!rows_.empty()) give_back_spent_rows(rows_);
    rows_.clear();
  }

  static asio::awaitable<bool> next_batch(RowBatchReader* r) {
    r->drop_rows();
    if (r->port_->queued() == 0) {
      for (RowBatchWriter* w : r->writers_) {
        if (w->held() > 0) (void)co_await w->flush();
      }
    }
    auto receive = r->port_->receive_many(r->rows_, r->batch_);
    const std::size_t n = co_await std::move(receive);
    r->taken_ += n;
    co_return n > 0;
  }

  PortReceiver* port_;
  std::size_t batch_;
  RowBatch rows_;
  std::vector<RowBatchWriter*> writers_;
  std::uint64_t taken_ = 0;
};

}  // namespace velmora::engine
