#pragma once
// The connection settings of a database resource (the `resource` object of a database node)
// and the connection texts built from them. The URL texts are kept for what they identify;
// connections are opened from the structured settings (see connect_target.h), so nothing a
// host or database name holds is ever parsed back as a parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::db {

// What the ODBC connection string is built from. Texts default to empty (host included).
struct DbResourceSettings {
  std::string dialect;
  std::string host;
  std::string database;
  std::string user;
  std::string password;
  std::string service_name;
  std::string db_server_name;
  std::string odbc_driver;
  std::string dsn;
  std::string connection_string;
  std::string odbc_params;
  std::optional<std::uint16_t> port;
};

// Everything a database node reads of its resource to reach it.
struct DbConnectionInputs {
  std::string dialect = "postgresql";
  std::string host = "localhost";
  std::uint16_t port = 5432;
  std::string database;
  std::string user;
  std::string password;
  std::string ssl = "false";
  std::uint64_t connect_timeout = 30;
  DbResourceSettings resource;
};

// 9088 informix, 1521 oracle, 3306 mysql, 5432 for every other word.
std::uint16_t default_port_for_dialect(std::string_view dialect);

// The dialect, port and user given; every other member read from the resource (default empty).
DbResourceSettings read_db_resource_settings(const plan::NodeSpec& spec, std::string_view dialect,
                                             std::uint16_t port, std::string_view user);

// Reads the resource the way both database nodes do. The password is registered for masking
// whatever its source. A port that is not an unsigned number up to 65535 keeps the dialect's
// default. The caller checks first that the resource is an object.
DbConnectionInputs read_db_connection_inputs(const plan::NodeSpec& spec);

// "true"/"require" -> require, verify-ca, verify-full, anything else disable (trimmed, exact).
std::string map_postgres_sslmode(std::string_view ssl);
// "true"/"require" -> REQUIRED, VERIFY_CA, VERIFY_IDENTITY, anything else PREFERRED.
std::string map_mysql_ssl_mode(std::string_view ssl);

// The sqlite database path with every leading "sqlite://", then every leading "sqlite:", removed.
std::string strip_sqlite_prefixes(std::string_view database);

// postgresql://u:p@h:port/db?sslmode=..., mysql://...?ssl-mode=..., sqlite:{database},
// or the ODBC connection string; "Dialect '{}' not supported" for any other word.
Result<std::string> build_source_connection_url(const DbConnectionInputs& in);
// As the source URL, except that the SQLite path loses its sqlite prefixes and gets
// "?mode=rwc" unless it holds a "?" or is ":memory:".
Result<std::string> build_sink_connection_url(const DbConnectionInputs& in);

}  // namespace velmora::db
