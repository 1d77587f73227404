#pragma once
// What a sink_db node reads from its settings, once, before it opens any connection; and how
// a row becomes the write record its writer receives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/connect_target.h"
#include "db/db_resource_settings.h"
#include "db/sql_write/custom_sql.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_write_spec.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::sink_db {

struct SinkColumn {
  std::string db_column;
  std::string db_type;
  bool nullable = true;
  bool is_pk = false;
  bool is_key = false;
  bool is_hash_key = false;
  bool enabled = true;
  std::string source_field;
  std::string db_function;
  std::optional<std::string> key_operator;
  std::optional<std::string> key_logic;
};

struct GenKeyCfg {
  std::string output_field_name;
  std::string source_db_column;
  std::string db_function;
};

struct WriteColumn {
  std::string db_column;
  std::string db_type;
  std::string source_field;
  bool nullable = true;
  bool is_pk = false;
};

// A setting given as the value itself or as its JSON text; nullopt (with the reason) when it
// cannot be read. An absent setting reads as empty.
Result<std::vector<SinkColumn>> read_sink_columns(const json::Json* setting);
Result<GenKeyCfg> read_generated_key_config(const json::Json* setting);

struct SinkDbConfig {
  db::DbConnectionInputs connection;
  db::DbTarget target;
  std::string url;
  std::string dialect = "postgresql";
  std::string custom_query_mode = "none";
  std::string table;
  std::optional<std::string> schema;
  std::vector<SinkColumn> sink_columns;
  std::optional<std::vector<std::string>> key_fields;
  std::string mode = "insert";
  std::optional<std::string> merge_condition;
  std::optional<std::vector<std::string>> exclude_columns;
  std::optional<std::vector<db::sql_write::KeySpec>> key_column_specs;
  std::vector<std::string> hash_key_columns;
  std::optional<db::sql_write::DbFunctions> db_functions;
  std::vector<WriteColumn> write_columns;
  bool passthrough_master_detail = false;
  GenKeyCfg generated_key;
  bool key_has_own_db_function = false;
  std::uint64_t batch_size = 1000;
  std::uint64_t flush_interval_ms = 1000;
  std::string on_constraint_error = "stop";
  std::string pre_sql;
  std::string post_sql;
  std::optional<std::string> dead_letter_table;
  bool create_if_not_exists = false;
  bool drop_and_create = false;
  std::string node_resource_id;
  std::string transaction_id;
  std::optional<db::sql_write::CustomSqlStatement> custom_statement;
  bool batch_per_call = false;
  // Warnings for the panel and standard error, said once at start.
  std::vector<std::string> warnings;
};

// Error texts complete (node prefix included).
Result<SinkDbConfig> read_sink_db_config(const json::Json& settings_json, const std::string& node_id);

// The record of one row: the write columns in order, or every field of the row.
json::Json build_write_record(const SinkDbConfig& config, const plan::Row& row);

// The write settings of one chunk, with the given mode.
db::sql_write::TableWriteSpec build_write_spec(const SinkDbConfig& config, std::vector<json::Json> records,
                                               std::string mode);

// The write columns as CREATE TABLE columns.
std::vector<db::sql_write::CreateColumn> create_columns_of(const SinkDbConfig& config);

}  // namespace velmora::nodes::sink_db
