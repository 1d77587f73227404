/*
 * Sends a query to the driver that matches the kind of connection, so callers deal with one
 * start_query and one QueryStream type. A DbConnection is probed through accessors that yield its
 * pool or nothing, and the first match has its starter awaited and its result or error passed on
 * unchanged.
 */
#include "db/query_stream.h"

#include "db/odbc_query.h"

namespace velmora::db {

// These starters are declared here rather than in a header, so a change to a definition's
// parameters must be repeated here or the program will not link.
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_postgres_query(std::shared_ptr<PgPool> pool, std::string sql,
                                                                           std::vector<plan::Value> binds);
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_mysql_query(std::shared_ptr<MysqlPool> pool, std::string sql,
                                                                        std::vector<plan::Value> binds);
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_sqlite_query(std::shared_ptr<SqlitePool> pool,
                                                                         std::string sql,
                                                                         std::vector<plan::Value> binds);

// SQLite is the answer when no other accessor matches, so a new kind of connection needs its own
// test above that line.
std::string_view dialect_label(const DbConnection& connection) {
  if (connection.postgres()) return "PostgreSQL";
  if (connection.mysql()) return "MySQL";
  if (connection.odbc()) return "ODBC";
  return "SQLite";
}

asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_query(DbConnection connection, std::string sql,
                                                                  std::vector<plan::Value> binds,
                                                                  std::uint64_t driver_timeout_seconds) {
  if (auto pool = connection.odbc()) {
    auto starting = start_odbc_query(pool, std::move(sql), std::move(binds), driver_timeout_seconds);
    Result<std::unique_ptr<QueryStream>> stream = co_await std::move(starting);
    co_return stream;
  }
  if (auto pool = connection.postgres()) {
    auto starting = start_postgres_query(pool, std::move(sql), std::move(binds));
    Result<std::unique_ptr<QueryStream>> stream = co_await std::move(starting);
    co_return stream;
  }
  if (auto pool = connection.sqlite()) {
    auto starting = start_sqlite_query(pool, std::move(sql), std::move(binds));
    Result<std::unique_ptr<QueryStream>> stream = co_await std::move(starting);
    co_return stream;
  }
  // MySQL is what remains after the three tests, and its pool is passed on without a check.
  auto starting = start_mysql_query(connection.mysql(), std::move(sql), std::move(binds));
  Result<std::unique_ptr<QueryStream>> stream = co_await std::move(starting);
  co_return stream;
}

}  // namespace velmora::db
