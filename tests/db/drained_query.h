/*
 * Runs a query to its end and gathers rows and failure in one value that tests can compare. A
 * failure to start and one between batches both land in the error text.
 */
#pragma once
// A query read to its end through a QueryStream, and a row shown as "name=Kind:text | ...".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/db_connection.h"
#include "db/query_stream.h"
#include "plan/row.h"
#include "support/show_value.h"

namespace velmora::db::test {

struct Drained {
  std::vector<plan::Row> rows;
  std::string error;  // empty when the result ended normally
};

inline asio::awaitable<Drained> drain_query(DbConnection conn, std::string sql, std::vector<plan::Value> binds,
                                            std::uint64_t driver_timeout = 0) {
  Drained d;
  auto starting = start_query(conn, std::move(sql), std::move(binds), driver_timeout);
  Result<std::unique_ptr<QueryStream>> stream = co_await std::move(starting);
  if (!stream) {
    d.error = stream.error();
    co_return d;
  }
  for (;;) {
    auto reading = (*stream)->next_rows(d.rows, 512);
    Result<bool> more = co_await std::move(reading);
    if (!more) {
      // Rows from earlier batches stay in d.rows, so check error before relying on the row count.
      d.error = more.error();
      break;
    }
    if (!*more) break;
  }
  co_return d;
}

// Pairs names and values by position, so the text also pins the column order.
inline std::string show_row(const plan::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += " | ";
    out += row.names()[i] + "=" + velmora::testing::show_value(row.values[i]);
  }
  return out;
}

}  // namespace velmora::db::test
