#pragma once
// What a source_db node reads from its settings, and the query text it runs with the values
// it binds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/db_resource_settings.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::source_db {

// A designer-compiled query: one "?" per parameter, the field names in "?" order.
struct CompiledQuery {
  std::string sql;
  std::vector<std::string> binds;
};

struct SourceDbSettings {
  db::DbConnectionInputs connection;
  // The final SQL: the `query` prop, or the table-mode SELECT.
  std::string query;
  std::string resource_id;
  std::optional<CompiledQuery> compiled;
  std::uint64_t query_timeout = 0;  // seconds, 0 none
  bool pushdown_off = false;
};

// Error texts without the node prefix.
Result<SourceDbSettings> read_source_db_settings(const plan::NodeSpec& spec);

// One value per bind name from the parameter row.
Result<std::vector<plan::Value>> bind_query_parameters(std::string_view node_id, const std::vector<std::string>& binds,
                                                       const std::optional<plan::Row>& parameter_row);
// Every "?" of the text, in literals and comments too.
std::size_t count_placeholders(std::string_view text);
// For a dialect of 8 bytes or more starting "postgres": each "?" becomes $1, $2, ... in order.
std::string rewrite_placeholders_for_dialect(std::string_view query, std::string_view dialect);

}  // namespace velmora::nodes::source_db
