/*
 * Reads a database node's resource into plain settings and writes the connection text for its
 * dialect. Control starts in read_db_connection_inputs, which settles dialect, port and user in
 * that order and passes them to read_db_resource_settings, so both structures agree on them. The
 * URL builders then work on that one result: SQLite is handled by the source or sink builder
 * itself, while every other dialect goes through a shared helper that fills a URL template, asks
 * for an ODBC string or returns an error.
 */
#include "db/db_resource_settings.h"

#include <fmt/format.h>

#include "base/percent_encoding.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/odbc_connection_string.h"

namespace velmora::db {

std::uint16_t default_port_for_dialect(std::string_view dialect) {
  if (dialect == "informix") return 9088;
  if (dialect == "oracle") return 1521;
  if (dialect == "mysql") return 3306;
  return 5432;
}

DbResourceSettings read_db_resource_settings(const plan::NodeSpec& spec, std::string_view dialect,
                                             std::uint16_t port, std::string_view user) {
  DbResourceSettings s;
  s.dialect = std::string(dialect);
  s.port = port;
  s.user = std::string(user);
  s.host = plan::read_resource_text(spec, "host", "");
  s.database = plan::read_resource_text(spec, "database", "");
  s.password = plan::read_resource_text(spec, "password", "");
  s.service_name = plan::read_resource_text(spec, "serviceName", "");
  s.db_server_name = plan::read_resource_text(spec, "dbServerName", "");
  s.odbc_driver = plan::read_resource_text(spec, "odbcDriver", "");
  s.dsn = plan::read_resource_text(spec, "dsn", "");
  s.connection_string = plan::read_resource_text(spec, "connectionString", "");
  s.odbc_params = plan::read_resource_text(spec, "odbcParams", "");
  return s;
}

DbConnectionInputs read_db_connection_inputs(const plan::NodeSpec& spec) {
  DbConnectionInputs in;
  in.dialect = plan::read_resource_text(spec, "dialect", "postgresql");
  // The default goes in before the resource is looked at, so a missing or unusable port needs no
  // branch of its own: with mysql, a port of 70000 leaves 3306 in place.
  in.port = default_port_for_dialect(in.dialect);
  if (spec.resource().is_object()) {
    auto it = spec.resource().find("port");
    if (it != spec.resource().end()) {
      auto port = plan::json_as_unsigned(*it);
      // The range is tested before the narrowing cast, which would otherwise wrap 65536 to 0.
      if (port && *port <= 65535) in.port = static_cast<std::uint16_t>(*port);
    }
  }
  in.user = plan::read_resource_text(spec, "user", "");
  // `username` counts only while `user` is empty, so `user` wins when both are set. This has to be
  // settled before the next line copies the user into the ODBC settings.
  if (in.user.empty()) in.user = plan::read_resource_text(spec, "username", "");
  in.resource = read_db_resource_settings(spec, in.dialect, in.port, in.user);
  // Read again with another default: a resource without a host gives "localhost" here, while
  // in.resource.host stays empty for the ODBC string.
  in.host = plan::read_resource_text(spec, "host", "localhost");
  in.database = in.resource.database;
  in.password = in.resource.password;
  // Masked whether or not it came through a reference.
  secrets::register_secret(in.password);
  in.ssl = plan::read_resource_text(spec, "ssl", "false");
  in.connect_timeout = plan::read_resource_connect_timeout(spec, 30);
  return in;
}

std::string map_postgres_sslmode(std::string_view ssl) {
  std::string_view s = text::trim(ssl);
  if (s == "true" || s == "require") return "require";
  if (s == "verify-ca") return "verify-ca";
  if (s == "verify-full") return "verify-full";
  return "disable";
}

std::string map_mysql_ssl_mode(std::string_view ssl) {
  std::string_view s = text::trim(ssl);
  if (s == "true" || s == "require") return "REQUIRED";
  if (s == "verify-ca") return "VERIFY_CA";
  if (s == "verify-full") return "VERIFY_IDENTITY";
  return "PREFERRED";
}

std::string strip_sqlite_prefixes(std::string_view database) {
  std::string_view path = database;
  while (path.starts_with("sqlite://")) path.remove_prefix(9);
  while (path.starts_with("sqlite:")) path.remove_prefix(7);
  return std::string(path);
}

namespace {

// User and password are percent-encoded because an "@", ":" or "/" in them would otherwise read as
// a separator: "p@ss" is written as "p%40ss". Host and database go in as they stand.
Result<std::string> build_server_or_odbc_url(const DbConnectionInputs& in) {
  if (in.dialect == "postgresql")
    return fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode={}", text::percent_encode_unreserved(in.user),
                       text::percent_encode_unreserved(in.password), in.host, in.port, in.database,
                       map_postgres_sslmode(in.ssl));
  if (in.dialect == "mysql")
    return fmt::format("mysql://{}:{}@{}:{}/{}?ssl-mode={}", text::percent_encode_unreserved(in.user),
                       text::percent_encode_unreserved(in.password), in.host, in.port, in.database,
                       map_mysql_ssl_mode(in.ssl));
  if (in.dialect == "oracle" || in.dialect == "informix" || in.dialect == "odbc")
    return build_odbc_connection_string(in.resource);
  return make_error(fmt::format("Dialect '{}' not supported", in.dialect));
}

}  // namespace

Result<std::string> build_source_connection_url(const DbConnectionInputs& in) {
  if (in.dialect == "sqlite") return "sqlite:" + in.database;
  return build_server_or_odbc_url(in);
}

Result<std::string> build_sink_connection_url(const DbConnectionInputs& in) {
  if (in.dialect == "sqlite") {
    std::string path = strip_sqlite_prefixes(in.database);
    // A path with a "?" already carries its own parameters, so no second query part is added.
    // Otherwise "sqlite:out.db" ends as "sqlite:out.db?mode=rwc", the mode in which SQLite creates
    // a missing file.
    if (path.find('?') != std::string::npos || path == ":memory:") return "sqlite:" + path;
    return "sqlite:" + path + "?mode=rwc";
  }
  return build_server_or_odbc_url(in);
}

}  // namespace velmora::db
