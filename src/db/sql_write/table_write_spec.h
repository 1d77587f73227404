#pragma once
// What one chunk write of a table writer receives and gives back, whatever the dialect.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "db/sql_write/custom_sql.h"

namespace velmora::db::sql_write {

// One key column of UPDATE/DELETE/upsert/merge: its operator and its logic, as written.
struct KeySpec {
  std::string column;
  std::string op = "=";
  std::string logic = "AND";
};

// Column name -> template in which "$VALUE" stands for the row value.
using DbFunctions = std::vector<std::pair<std::string, std::string>>;

struct TableWriteSpec {
  std::string dialect;
  std::string table;
  std::string mode;
  std::vector<json::Json> rows;
  std::string on_constraint_error = "stop";
  std::optional<std::string> schema;
  std::optional<std::vector<std::string>> key_fields;
  std::optional<std::vector<KeySpec>> key_specs;
  std::optional<std::vector<std::string>> include_columns;
  std::optional<std::vector<std::string>> exclude_columns;
  std::optional<DbFunctions> db_functions;
  std::optional<std::string> merge_condition;
  std::optional<std::string> pre_sql;
  std::optional<std::string> post_sql;
  std::optional<std::string> dead_letter_table;
  std::optional<std::string> generated_key_column;
  std::optional<CustomSqlStatement> custom_sql;
  std::uint64_t row_count = 0;
};

struct TableWriteResult {
  std::uint64_t elapsed_ms = 0;
  std::vector<json::Json> generated_keys;
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t chunks = 0;
};

using WriteClock = std::chrono::steady_clock;

}  // namespace velmora::db::sql_write
