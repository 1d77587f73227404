#pragma once
// The result columns of a query as the database describes them when it prepares it, without
// running it and without bind values.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"

namespace velmora::db {

struct DescribedColumn {
  std::string name;
  std::string type_name;
};

// PostgreSQL: the built-in type name ("int4", "varchar"), empty for other types; MySQL: the
// decoder's type name ("INT UNSIGNED"); SQLite: the declared type's affinity name, or DATE,
// TIME, DATETIME, BOOLEAN as declared. An ODBC pool has no description: the error is "ODBC".
asio::awaitable<Result<std::vector<DescribedColumn>>> describe_result_columns(DbConnection conn, std::string sql);

}  // namespace velmora::db
