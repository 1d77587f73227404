/*
 * Cuts the input into chunks that survive across calls: rows left in the reader's batch when a
 * chunk fills stay there, and the next call resumes at `position_` before it receives more. The
 * end of input is remembered in `ended_`, so a last partial chunk is given first and the call
 * after it returns false.
 */
#include "nodes/sink_db/row_chunks.h"

#include <utility>

#include "nodes/sink_db/chunk_deadline.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_db {

using engine::NodeClock;

void RowChunks::give(std::vector<plan::Row>& out) {
  out = std::exchange(gathering_, {});
  due_.reset();
}

asio::awaitable<bool> RowChunks::next_chunk(RowChunks* self, std::vector<plan::Row>* out) {
  for (;;) {
    engine::RowBatch& rows = self->reader_.rows();
    while (self->position_ < rows.size()) {
      // The interval counts from the first row of the chunk, so later rows do not push the flush
      // back.
      if (self->gathering_.empty()) self->due_ = flush_deadline(self->interval_ms_);
      self->gathering_.push_back(std::move(rows[self->position_++]));
      if (self->gathering_.size() >= self->batch_size_) {
        self->give(*out);
        co_return true;
      }
    }
    const bool overdue = self->due_ && NodeClock::now() >= *self->due_;
    if ((overdue || self->ended_) && !self->gathering_.empty()) {
      self->give(*out);
      co_return true;
    }
    if (self->ended_) co_return false;
    self->position_ = 0;
    if (self->reader_.try_next(self->ended_) || self->ended_) continue;
    if (self->due_) {
      auto waiting = runtime::with_time_limit(self->reader_.next(), *self->due_ - NodeClock::now());
      std::optional<bool> got = co_await std::move(waiting);
      if (got) self->ended_ = !*got;
    } else {
      auto waiting = self->reader_.next();
      self->ended_ = !co_await std::move(waiting);
    }
  }
}

}  // namespace velmora::nodes::sink_db
