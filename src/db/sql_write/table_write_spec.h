#pragma once
// What one chunk write of a table writer receives and gives back, whatever the dialect.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// A dialect's reading of a group's values, made by prepare_table_write; only the dialect that
// made it reads it.
class PreparedValues {
 public:
  virtual ~PreparedValues() = default;
};

// Records [first, next) of a spec that one bulk execution writes, read ahead of the write: the
// columns as the statement names them, and the values (none when they cannot go together).
// The values point into the records, which must stay in the spec until the write is done.
struct PreparedGroup {
  std::size_t first = 0;
  std::size_t next = 0;
  std::vector<std::string> columns;
  std::unique_ptr<PreparedValues> values;
};

// The groups of one spec. They point into that spec's records, so a copy of the spec starts
// with none (and is written as an unprepared one); a move keeps them.
struct PreparedGroups {
  std::vector<PreparedGroup> groups;

  PreparedGroups() = default;
  PreparedGroups(const PreparedGroups&) {}
  PreparedGroups& operator=(const PreparedGroups&) {
    groups.clear();
    return *this;
  }
  PreparedGroups(PreparedGroups&&) = default;
  PreparedGroups& operator=(PreparedGroups&&) = default;
  ~PreparedGroups() = default;
};

// Column types a writer found in a table, told to the chunks of the same writes read ahead
// after it, which make their values in the form those types take. The writer uses what was read
// ahead only while it finds the same types itself. Shared between the node's thread and the
// writing jobs.
class ColumnTypeNotes {
 public:
  std::optional<std::vector<std::uint32_t>> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = types_.find(key);
    if (it == types_.end()) return std::nullopt;
    return it->second;
  }
  void note(const std::string& key, const std::vector<std::uint32_t>& types) {
    std::lock_guard lock(mutex_);
    // Records of ever new column lists must not make the notes grow without end.
    if (types_.size() >= kMaxKeys && !types_.contains(key)) types_.clear();
    types_[key] = types;
  }

 private:
  static constexpr std::size_t kMaxKeys = 16;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint32_t>> types_;
};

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
  // Groups read ahead by prepare_table_write, in record order; empty when not prepared.
  PreparedGroups prepared;
  // Where the writer tells the column types it finds, for prepare_table_write of later chunks;
  // none: the chunks are not read ahead where that needs the types.
  std::shared_ptr<ColumnTypeNotes> column_notes;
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
