#include "nodes/sink_db/chunk_write_ahead.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "db/sql_write/table_writer.h"
#include "runtime/notify.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;

struct ChunkWriteAhead::State {
  mutable std::mutex mutex;
  // Given and not yet taken by a writing turn.
  std::deque<sw::TableWriteSpec> queued;
  // A turn took a chunk and has not given its outcome yet.
  bool writing = false;
  // The turn that writes the queued chunks (0: none), so that a turn that ran out of chunks
  // never takes those given after it stopped looking.
  std::uint64_t turn = 0;
  // Nothing more is written: a chunk failed, or the node went away.
  bool stopped = false;
  std::deque<Result<sw::TableWriteResult>> outcomes;
  // The records of chunks written, freed by the node rather than by the writing job, which
  // meanwhile goes on to the next chunk.
  std::vector<std::vector<json::Json>> spent;
  std::exception_ptr crash;
  // Chunks the node has given whose outcome it has not taken, and how many it may have: while
  // it may give another, a turn that holds chunks in one bulk waits a little for it.
  std::size_t pending = 0;
  std::size_t max_pending = kMaxPending;
  // How many given chunks may wait for a turn to take them; the node waits for room (told by
  // `stored` once a chunk is taken).
  std::size_t max_queued = kMaxPending;
  bool waiting_room = false;
  std::condition_variable given;
  // Notified once an outcome (or the crash) is stored, and once a chunk is taken while the node
  // waits for room. Its permit may outlive what it announced, so a wake-up is always checked
  // against the state.
  runtime::Notify stored;

  bool has_outcome() const {
    std::lock_guard lock(mutex);
    return !outcomes.empty() || crash != nullptr;
  }

  std::optional<sw::TakenWrite> take(std::uint64_t by, bool hold) {
    std::unique_lock lock(mutex);
    if (turn != by) return std::nullopt;
    if (hold) {
      // A bulk ends while the node may still queue a full set of chunks, which it gathers while
      // the server finishes storing the bulk.
      if (pending - queued.size() - outcomes.size() + max_queued >= max_pending) return std::nullopt;
      // The server still has the bulk's rows to store meanwhile; a node slower than that has the
      // bulk ended without its next chunk.
      given.wait_for(lock, kJoinWait, [this] { return stopped || !queued.empty() || pending >= max_pending; });
    }
    if (stopped || queued.empty()) {
      // A turn that holds chunks keeps its place, so that no new turn writes past them.
      if (!hold || stopped) turn = 0;
      return std::nullopt;
    }
    writing = true;
    std::optional<sw::TakenWrite> next(sw::TakenWrite{std::move(queued.front())});
    queued.pop_front();
    next->more = !queued.empty();
    if (std::exchange(waiting_room, false)) {
      lock.unlock();
      stored.notify_one();
    }
    return next;
  }

  void give(Result<sw::TableWriteResult> outcome, std::vector<json::Json> records) {
    {
      std::lock_guard lock(mutex);
      writing = false;
      if (!outcome) stopped = true;
      outcomes.push_back(std::move(outcome));
      spent.push_back(std::move(records));
    }
    stored.notify_one();
  }
};

std::shared_ptr<ChunkWriteAhead::State> ChunkWriteAhead::make_state() { return std::make_shared<State>(); }

ChunkWriteAhead::~ChunkWriteAhead() {
  if (pending_ == 0) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->given.notify_all();
  task_.abort();
}

asio::awaitable<bool> ChunkWriteAhead::wait_room() {
  std::shared_ptr<State> s = state_;
  for (;;) {
    std::optional<bool> settle_first;
    {
      std::lock_guard lock(s->mutex);
      if (!s->outcomes.empty() || s->crash)
        settle_first = true;
      else if (pending_ < max_pending_ && s->queued.size() < max_queued_)
        settle_first = false;
      else
        s->waiting_room = pending_ < max_pending_;
    }
    if (settle_first) co_return *settle_first;
    auto waiting = s->stored.notified();
    co_await std::move(waiting);
  }
}

void ChunkWriteAhead::start(db::DbConnection connection, sw::TableWriteSpec spec) {
  ++pending_;
  std::uint64_t launch = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back(std::move(spec));
    state_->pending = pending_;
    state_->max_pending = max_pending_;
    state_->max_queued = max_queued_;
    if (state_->turn == 0 && !state_->stopped) launch = state_->turn = ++turns_;
  }
  state_->given.notify_one();
  // A turn still writing takes the chunk itself.
  if (launch != 0) task_ = runtime::spawn(write_task(state_, std::move(connection), launch));
}

asio::awaitable<Result<sw::TableWriteResult>> ChunkWriteAhead::finish() {
  std::shared_ptr<State> s = state_;
  while (!s->has_outcome()) {
    auto waiting = s->stored.notified();
    co_await std::move(waiting);
  }
  --pending_;
  std::vector<std::vector<json::Json>> spent;
  std::optional<Result<sw::TableWriteResult>> oldest;
  {
    std::lock_guard lock(s->mutex);
    if (s->crash) std::rethrow_exception(s->crash);
    oldest.emplace(std::move(s->outcomes.front()));
    s->outcomes.pop_front();
    s->pending = pending_;
    spent.swap(s->spent);
  }
  // Freed here, outside the lock that the writing job takes for its next chunk.
  spent.clear();
  co_return std::move(*oldest);
}

namespace {

asio::awaitable<bool> input_ready_by(engine::PortReceiver* input,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    auto ready = input->wait_ready();
    co_await std::move(ready);
    co_return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline) co_return false;
  auto ready = runtime::with_time_limit(input->wait_ready(), *deadline - now);
  co_return co_await std::move(ready);
}

}  // namespace

asio::awaitable<ChunkWriteAhead::Woken> ChunkWriteAhead::wait_input(
    engine::PortReceiver& input, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<State> s = state_;
  if (pending_ == 0) {
    auto waiting = input_ready_by(&input, deadline);
    const bool ready = co_await std::move(waiting);
    co_return ready ? Woken::input : Woken::deadline;
  }
  for (;;) {
    if (s->has_outcome()) co_return Woken::written;
    auto either = runtime::race(input_ready_by(&input, deadline), s->stored.notified());
    auto won = co_await std::move(either);
    // Both may have completed: the stored outcome is what tells.
    if (s->has_outcome()) co_return Woken::written;
    if (won.index() == 0) co_return std::get<0>(won) ? Woken::input : Woken::deadline;
    // A permit left by an outcome already taken: wait again.
  }
}

asio::awaitable<void> ChunkWriteAhead::write_task(std::shared_ptr<State> state, db::DbConnection connection,
                                                 std::uint64_t turn) {
  for (;;) {
    Result<void> ran;
    std::exception_ptr crash;
    try {
      auto writing = sw::write_table_rows_in_turn(
          connection, [state, turn](bool hold) { return state->take(turn, hold); },
          [state](Result<sw::TableWriteResult> outcome, std::vector<json::Json> records) {
            state->give(std::move(outcome), std::move(records));
          });
      ran = co_await std::move(writing);
    } catch (...) {
      crash = std::current_exception();
    }
    {
      std::lock_guard lock(state->mutex);
      if (crash) {
        state->crash = crash;
        state->stopped = true;
      } else if (!ran && state->turn == turn && (state->writing || !state->queued.empty())) {
        // No connection, or the job itself failed: the chunk in hand (else the next one) fails with it.
        if (!state->writing) state->queued.pop_front();
        state->writing = false;
        state->stopped = true;
        state->outcomes.push_back(Result<sw::TableWriteResult>(std::move(ran).take_error()));
      }
      // A turn that ran out of chunks has let go of them already; one that ended otherwise
      // (its time was up, a lost connection) leaves the rest to a new turn on a connection
      // taken afresh.
      if (state->turn != turn) break;
      if (state->stopped || state->queued.empty()) {
        state->turn = 0;
        break;
      }
    }
  }
  state->stored.notify_one();
}

}  // namespace velmora::nodes::sink_db
