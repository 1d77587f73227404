#pragma once
// A query running on a database resource, its rows taken a few at a time. Rows are read as
// they arrive (never the whole result first); the connection stays out of the pool until the
// stream ends. A stream dropped before its end cancels the query, and a connection left in
// the middle of a result is closed instead of going back to the pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::db {

class QueryStream {
 public:
  virtual ~QueryStream() = default;
  // Appends up to `max` rows; false once the result has ended (no row appended then). An error
  // is the client library's text.
  virtual asio::awaitable<Result<bool>> next_rows(std::vector<plan::Row>& out, std::size_t max) = 0;
};

// "PostgreSQL", "MySQL", "SQLite" or "ODBC": the word row errors start with.
std::string_view dialect_label(const DbConnection& connection);

// Takes a connection from the pool and starts the statement with its positional parameters
// ($1.. on PostgreSQL, ? elsewhere). Errors are the library's text (pool errors included).
// `driver_timeout_seconds` (0 none) is handed to an ODBC driver as the statement's query
// time-out; the other dialects are bounded by their caller.
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_query(DbConnection connection, std::string sql,
                                                                  std::vector<plan::Value> binds,
                                                                  std::uint64_t driver_timeout_seconds = 0);

// The text of a Float bound as a parameter: shortest digits, NaN, Infinity, -Infinity.
std::string float_parameter_text(double d);

}  // namespace velmora::db
