#include "nodes/sink_db/chunk_write_ahead.h"

#include <exception>
#include <mutex>
#include <utility>

#include "db/sql_write/table_writer.h"
#include "runtime/notify.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;

struct ChunkWriteAhead::State {
  mutable std::mutex mutex;
  std::optional<Result<sw::TableWriteResult>> outcome;
  std::exception_ptr crash;
  // Notified once the outcome (or the crash) is stored; the permit it leaves serves a late wait.
  runtime::Notify stored;

  bool has_outcome() const {
    std::lock_guard lock(mutex);
    return outcome.has_value() || crash != nullptr;
  }
};

ChunkWriteAhead::~ChunkWriteAhead() {
  if (state_ && !state_->has_outcome()) task_.abort();
}

bool ChunkWriteAhead::done() const { return state_ && state_->has_outcome(); }

void ChunkWriteAhead::start(db::DbConnection connection, sw::TableWriteSpec spec) {
  state_ = std::make_shared<State>();
  task_ = runtime::spawn(write_task(state_, std::move(connection), std::move(spec)));
}

asio::awaitable<Result<sw::TableWriteResult>> ChunkWriteAhead::finish() {
  std::shared_ptr<State> s = state_;
  while (!s->has_outcome()) {
    auto waiting = s->stored.notified();
    co_await std::move(waiting);
  }
  state_.reset();
  task_ = {};
  std::lock_guard lock(s->mutex);
  if (s->crash) std::rethrow_exception(s->crash);
  co_return std::move(*s->outcome);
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
  if (!s) {
    auto waiting = input_ready_by(&input, deadline);
    const bool ready = co_await std::move(waiting);
    co_return ready ? Woken::input : Woken::deadline;
  }
  if (s->has_outcome()) co_return Woken::written;
  auto either = runtime::race(input_ready_by(&input, deadline), s->stored.notified());
  auto won = co_await std::move(either);
  // Both may have completed: the stored outcome is what tells.
  if (s->has_outcome()) co_return Woken::written;
  if (won.index() == 0) co_return std::get<0>(won) ? Woken::input : Woken::deadline;
  co_return Woken::written;
}

asio::awaitable<void> ChunkWriteAhead::write_task(std::shared_ptr<State> state, db::DbConnection connection,
                                                 sw::TableWriteSpec spec) {
  std::optional<Result<sw::TableWriteResult>> outcome;
  std::exception_ptr crash;
  try {
    auto writing = sw::write_table_rows(std::move(connection), std::move(spec), sw::WriteClock::now());
    Result<sw::TableWriteResult> written = co_await std::move(writing);
    outcome.emplace(std::move(written));
  } catch (...) {
    crash = std::current_exception();
  }
  {
    std::lock_guard lock(state->mutex);
    state->outcome = std::move(outcome);
    state->crash = crash;
  }
  state->stored.notify_one();
}

}  // namespace velmora::nodes::sink_db
