#pragma once
// A query on an ODBC resource, its result fetched in bulk (many rows per call, every column as
// UTF-16 text into buffers of its own) on the blocking pool and converted by column type.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/odbc_pool.h"
#include "db/query_stream.h"
#include "plan/value.h"

namespace velmora::db {

// One input parameter as it is bound: C type, SQL type, column size and its value buffer.
struct OdbcParameter {
  short c_type = 0;
  short sql_type = 0;
  std::uint64_t column_size = 0;
  short decimal_digits = 0;
  std::u16string text;  // text kinds, without a terminating zero
  // SQL_C_TYPE_DATE / SQL_C_TYPE_TIMESTAMP: the driver's structure, copied in as bytes.
  alignas(8) unsigned char date_time[16] = {};
  std::int64_t integer = 0;
  double floating = 0;
  unsigned char bit = 0;
  char null_byte = 0;
  std::int64_t indicator = 0;
  bool has_indicator = true;  // false: bound with a null indicator pointer
};
OdbcParameter odbc_parameter(const plan::Value& value);
// Binds `p` as input parameter `index` (from 1) of the statement; `p` must outlive the execution.
// Returns the driver's SQLRETURN.
short bind_odbc_parameter(void* stmt, std::uint16_t index, OdbcParameter& p);

// Rows rest in the driver's buffers until the stream takes them. `timeout_seconds` (0 none)
// becomes the statement's query time-out where the driver takes it. Errors read
// "{context}: {driver manager's text}{hint}"; a connection that saw one is disconnected.
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_odbc_query(std::shared_ptr<OdbcPool> pool, std::string sql,
                                                                       std::vector<plan::Value> binds,
                                                                       std::uint64_t timeout_seconds);

}  // namespace velmora::db
