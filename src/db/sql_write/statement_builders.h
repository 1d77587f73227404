#pragma once
// The pure pieces every table writer shares: mode and key checks, name checks, WHERE and
// value expressions with their placeholders, the CREATE TABLE text, the splitting of free SQL.
// Names reach SQL text only after validate_column_name / validate_write_target.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/sql_write/table_write_spec.h"

namespace velmora::db::sql_write {

Result<void> check_write_mode(std::string_view mode, std::string_view dialect);

struct KeyOperator {
  std::string sql;
  bool takes_value = true;
};
Result<KeyOperator> parse_key_operator(std::string_view op);
Result<void> check_key_match_for_upsert(std::string_view mode, const std::optional<std::vector<KeySpec>>& specs);

using RowPairs = std::vector<std::pair<std::string, json::Json>>;

struct WhereClause {
  std::string text;
  std::vector<json::Json> values;
};
// `mysql_names` writes the column names in backticks.
Result<WhereClause> build_key_where_clause(const std::vector<std::string>& keys,
                                           const std::optional<std::vector<KeySpec>>& specs, const RowPairs& pairs,
                                           const std::optional<DbFunctions>& functions, bool question,
                                           std::size_t first_number, bool mysql_names);

struct ValueExpression {
  std::string column;
  std::string expression;
  bool binds = true;
};
// Numbered from `first_number` in the "$" style.
std::vector<ValueExpression> build_value_placeholders(const RowPairs& pairs, const std::optional<DbFunctions>& functions,
                                                      bool question, std::size_t first_number = 1);

RowPairs select_write_columns(const json::Json& record, const std::optional<std::vector<std::string>>& include,
                              const std::optional<std::vector<std::string>>& exclude);

Result<void> validate_column_name(std::string_view name, std::string_view dialect);
Result<void> validate_write_target(std::string_view table, const std::vector<std::string>& first,
                                   const std::optional<std::vector<std::string>>& second,
                                   const std::optional<std::string>& further, std::string_view dialect);

std::string qualified_table_name(std::string_view table, const std::optional<std::string>& schema);
// MySQL: `schema`.`table` (a dotted name is a schema and a table, never one name holding a dot).
std::string mysql_table_name(std::string_view qualified);
std::string node_savepoint_name(std::string_view node_id);

// The pieces of a free SQL text cut at every ";", trimmed, empty ones dropped.
std::vector<std::string> split_sql_statements(std::string_view text);

struct CreateColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  bool primary_key = false;
};
// "CREATE TABLE [IF NOT EXISTS ]{table} (\n  col type[ NOT NULL],...[,\n  PRIMARY KEY (..)]\n)";
// nothing without columns.
std::optional<std::string> build_create_table_sql(std::string_view table, const std::vector<CreateColumn>& columns,
                                                  bool if_not_exists);

// The SELECT that finds an existing master's generated key by its hash-key columns.
struct IdentityLookup {
  std::string sql;
  std::vector<json::Json> values;
};
Result<IdentityLookup> build_identity_lookup_query(std::string_view dialect, std::string_view table,
                                                   const std::optional<std::string>& schema,
                                                   const std::vector<std::string>& hash_columns,
                                                   std::string_view key_column, const json::Json& record,
                                                   const std::optional<DbFunctions>& functions);

}  // namespace velmora::db::sql_write
