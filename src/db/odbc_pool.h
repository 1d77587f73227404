#pragma once
// Connections through the ODBC driver manager (unixODBC): the one environment of the process,
// opening a connection from a connection string, the pool of open connections of one
// resource, and native transactions on a connection a lane transaction holds.
//
// Every call into the driver manager blocks and runs on the blocking pool, except the
// disconnect of a connection released (or a pool dropped) on a worker thread. Connections are
// reused newest first; whether an idle one still works is asked of the driver
// (SQL_ATTR_CONNECTION_DEAD), never with a test query.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/result.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/notify.h"
#include "runtime/task_failure.h"

namespace velmora::db {

// "{context}: {driver manager's text}{hint}"; the hint names the two set-up faults the text
// shows: a driver library that cannot be loaded, a driver or DSN the driver manager does not know.
std::string format_odbc_error(std::string_view context, std::string_view failure_text);

// The driver manager's text of the last failed call on a handle: the function, the SQLSTATE,
// the native error and the message of the first diagnostic record. Secrets are masked.
std::string odbc_failure_text(std::string_view function, short handle_type, void* handle);
// The SQLSTATE of the first diagnostic record, or empty.
std::string odbc_sqlstate(short handle_type, void* handle);

// Runs an ODBC job (it returns a Result) on the blocking pool and waits for it; a job that
// ended abnormally gives "{failed_prefix}: {the runtime's description}".
template <class R, class F>
asio::awaitable<R> run_odbc_job(F fn, const char* failed_prefix) {
  std::optional<R> out;
  try {
    auto running = runtime::run_blocking(std::move(fn));
    out.emplace(co_await std::move(running));
  } catch (const runtime::TaskPanic& e) {
    co_return make_error(fmt::format("{}: {}", failed_prefix, e.what()));
  }
  co_return std::move(*out);
}

// UTF-8 to the driver manager's 2-byte wide characters (invalid bytes become U+FFFD).
std::u16string odbc_wide(std::string_view text);

// An open connection handle; closing it disconnects (rolling back a transaction the driver
// refuses to leave open) and frees it.
class OdbcDbc {
 public:
  OdbcDbc() = default;
  explicit OdbcDbc(void* handle) : handle_(handle) {}
  OdbcDbc(OdbcDbc&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  OdbcDbc& operator=(OdbcDbc&& o) noexcept;
  OdbcDbc(const OdbcDbc&) = delete;
  OdbcDbc& operator=(const OdbcDbc&) = delete;
  ~OdbcDbc() { close(); }
  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

// Blocking. A login time-out of 0 is sent as 1 second. For the dialect "oracle" the session's
// number and date formats are set on the new connection.
Result<OdbcDbc> connect_odbc(std::string_view connection_string, std::uint32_t login_timeout, std::string_view dialect);

class OdbcPool;

// One connection checked out of its pool. Dropping it releases it: back onto the idle stack,
// or disconnected when it is flagged for discarding, left in a transaction, or its pool is
// closed. It may move between threads but is used by one at a time.
class PooledOdbcConnection {
 public:
  PooledOdbcConnection() = default;
  PooledOdbcConnection(std::shared_ptr<OdbcPool> pool, OdbcDbc dbc) : pool_(std::move(pool)), dbc_(std::move(dbc)) {}
  PooledOdbcConnection(PooledOdbcConnection&& o) noexcept;
  PooledOdbcConnection& operator=(PooledOdbcConnection&& o) noexcept;
  ~PooledOdbcConnection() { release(); }

  void* handle() const { return dbc_.get(); }
  explicit operator bool() const { return static_cast<bool>(dbc_); }
  // Set after a failure on the connection: it is disconnected instead of being reused.
  void discard() { discard_.store(true, std::memory_order_relaxed); }
  bool discarding() const { return discard_.load(std::memory_order_relaxed); }
  bool transaction_open() const { return transaction_open_; }
  void set_transaction_open(bool open) { transaction_open_ = open; }
  // Returns the connection now (the drop does the same).
  void release();

 private:
  std::shared_ptr<OdbcPool> pool_;
  OdbcDbc dbc_;
  std::atomic<bool> discard_{false};
  bool transaction_open_ = false;
};

class OdbcPool {
 public:
  OdbcPool(std::string connection_string, std::string dialect, std::uint32_t max_connections,
           std::uint32_t login_timeout);
  OdbcPool(const OdbcPool&) = delete;
  OdbcPool& operator=(const OdbcPool&) = delete;

  const std::string& dialect() const { return dialect_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t idle_count() const;
  std::uint32_t max_connections() const { return permits_total_; }

  // The rest is the state the functions of this file share.
  void give_permit();
  // Onto the idle stack unless the pool is closed; the handle comes back when it is not taken.
  bool push_idle(OdbcDbc& dbc);

  const std::string connection_string_;
  const std::string dialect_;
  const std::uint32_t permits_total_;
  const std::uint32_t login_timeout_;
  // The permits: connections in use, at most permits_total_.
  mutable std::mutex permit_mutex_;
  std::uint32_t permits_free_;
  bool permits_closed_ = false;
  runtime::Notify permit_freed_;
  // The idle stack, newest last. Room for every permit is reserved up front, so a push never
  // allocates (and never fails) under the lock.
  mutable std::mutex idle_mutex_;
  std::vector<OdbcDbc> idle_;
  std::atomic<bool> closed_{false};
};

// A lane transaction's connection, held from its BEGIN until the lane ends; each statement of
// the transaction locks it for one blocking call.
struct HeldOdbcConnection {
  runtime::AsyncMutex lock;
  PooledOdbcConnection connection;
};

// Opens the pool with one connection at once, so a bad connection string or an unreachable
// server fails when the resource is opened.
asio::awaitable<Result<std::shared_ptr<OdbcPool>>> open_odbc_pool(std::string connection_string, std::string dialect,
                                                                 std::uint64_t connect_timeout,
                                                                 std::uint32_t max_connections);
// Waits, without a time-out, for a free permit ("ODBC pool closed" once the pool closes).
asio::awaitable<Result<PooledOdbcConnection>> acquire_odbc_connection(std::shared_ptr<OdbcPool> pool);
// Refuses every acquisition from now on and disconnects the idle connections; those in use
// are disconnected when they are released. Never fails.
asio::awaitable<void> close_odbc_pool(std::shared_ptr<OdbcPool> pool);

// Blocking. Autocommit off; a failure disconnects the connection and frees its permit.
Result<PooledOdbcConnection> begin_odbc_transaction(PooledOdbcConnection connection);
// Blocking, on a held connection whose lock the caller holds. Commits or rolls back, then
// turns autocommit on again; a connection whose end or restore failed is disconnected when
// it is released.
Result<void> end_odbc_transaction(HeldOdbcConnection& held, bool commit);

}  // namespace velmora::db
