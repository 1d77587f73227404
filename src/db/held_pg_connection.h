#pragma once
// A PostgreSQL connection that a lane transaction holds from its BEGIN to the lane end,
// shared by the members writing on that resource. Every use locks it; the work runs on the
// blocking pool and the job itself keeps the lock, so a member whose wait is abandoned (a
// lane abort, a time limit) never lets another user onto the connection while its
// statement still runs.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"

namespace velmora::db {

struct HeldPgConnection {
  runtime::AsyncMutex lock;
  PgPool::Lease connection;

  explicit HeldPgConnection(PgPool::Lease lease) : connection(std::move(lease)) {}
  HeldPgConnection(const HeldPgConnection&) = delete;
  HeldPgConnection& operator=(const HeldPgConnection&) = delete;
  // A connection still inside a transaction (a session torn down before its lane end, or an
  // end that failed) or a broken one is closed, never handed to the pool's next user: the
  // server rolls an open transaction back when its connection goes.
  ~HeldPgConnection();
};

// Whether the connection is usable and outside any transaction.
bool pg_connection_idle(const PgClientConnection& conn);

// Blocking: one statement without parameters; the error is the server's text. A transaction
// end that the server turned into a rollback (COMMIT or PREPARE TRANSACTION of an aborted
// transaction answer "ROLLBACK") is an error too, never a success.
Result<void> pg_run_statement(PgClientConnection& conn, const std::string& sql);

// Runs `work` on the held connection, on the blocking pool, under its lock.
template <class T>
asio::awaitable<Result<T>> run_on_held_pg(std::shared_ptr<HeldPgConnection> held,
                                          std::function<Result<T>(PgClientConnection&)> work) {
  auto locking = held->lock.lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  auto owned = std::make_shared<runtime::AsyncMutexGuard>(std::move(guard));
  auto job = [held, owned, work = std::move(work)]() -> Result<T> {
    Result<T> r = held->connection.get() ? work(*held->connection)
                                         : Result<T>(make_error("the transaction's connection is gone"));
    owned->unlock();
    return r;
  };
  auto running = runtime::run_blocking(std::move(job));
  Result<T> done = co_await std::move(running);
  co_return done;
}

}  // namespace velmora::db
