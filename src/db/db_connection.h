#pragma once
// One database resource opened by dialect: a shared handle on its connection pool.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/connect_target.h"
#include "db/connection_pool.h"
#include "db/odbc_pool.h"

struct pg_conn;
struct st_mysql;
struct sqlite3;

namespace velmora::db {

struct PgClientConnection {
  pg_conn* conn = nullptr;
  // Names of the types outside the built-in table, looked up once per connection.
  std::unordered_map<std::uint32_t, std::string> type_names;
  PgClientConnection() = default;
  PgClientConnection(const PgClientConnection&) = delete;
  PgClientConnection& operator=(const PgClientConnection&) = delete;
  ~PgClientConnection();
};

struct MysqlClientConnection {
  st_mysql* conn = nullptr;
  MysqlClientConnection() = default;
  MysqlClientConnection(const MysqlClientConnection&) = delete;
  MysqlClientConnection& operator=(const MysqlClientConnection&) = delete;
  ~MysqlClientConnection();
};

struct SqliteClientConnection {
  sqlite3* conn = nullptr;
  SqliteClientConnection() = default;
  SqliteClientConnection(const SqliteClientConnection&) = delete;
  SqliteClientConnection& operator=(const SqliteClientConnection&) = delete;
  ~SqliteClientConnection();
};

using PgPool = ConnectionPool<PgClientConnection>;
using MysqlPool = ConnectionPool<MysqlClientConnection>;
using SqlitePool = ConnectionPool<SqliteClientConnection>;

// Blocking: one connection to the target. Error texts carry no password or connection text.
Result<std::unique_ptr<PgClientConnection>> connect_postgres(const DbTarget& target, std::uint64_t connect_timeout);
Result<std::unique_ptr<MysqlClientConnection>> connect_mysql(const DbTarget& target, std::uint64_t connect_timeout);
// `memory_name` is the shared in-memory database's URI name for a ":memory:" target.
Result<std::unique_ptr<SqliteClientConnection>> connect_sqlite(const DbTarget& target, const std::string& memory_name);

// What opening a resource needs. The URL identifies the resource; the target is what the
// connection is opened from.
struct DbConnectSpec {
  std::string dialect;
  std::string url;
  std::uint64_t connect_timeout = 30;
  std::uint32_t max_connections = 5;
  DbTarget target;
};

// A shared handle: copies share the pool.
class DbConnection {
 public:
  struct SqliteHandle {
    std::shared_ptr<SqlitePool> pool;
    // An in-memory database lives as long as one connection to it: this one, for the pool's life.
    std::shared_ptr<SqliteClientConnection> pinned;
  };
  using Variant =
      std::variant<std::shared_ptr<PgPool>, std::shared_ptr<MysqlPool>, SqliteHandle, std::shared_ptr<OdbcPool>>;

  explicit DbConnection(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::shared_ptr<PgPool> postgres() const;
  std::shared_ptr<MysqlPool> mysql() const;
  std::shared_ptr<SqlitePool> sqlite() const;
  std::shared_ptr<OdbcPool> odbc() const;
  // Closes the pool: refuses new acquisitions and waits for the connections in use (an ODBC
  // pool disconnects those when they come back, without waiting).
  asio::awaitable<void> close() const;

 private:
  Variant v_;
};

// Closes the pool of a handle (a free function, so the handle lives in the coroutine's frame).
asio::awaitable<void> close_db_connection(DbConnection connection);

// By the exact dialect word; the clamped time-out is also the acquire time-out (an ODBC
// acquisition waits without one; the time-out is the driver's login time-out).
asio::awaitable<Result<DbConnection>> open_db_connection(DbConnectSpec spec);

}  // namespace velmora::db
