#pragma once
// The structured form a database connection is opened from: the resource's settings carried
// as separate values to the client libraries (libpq keyword arrays, mysql_real_connect
// arguments, a SQLite path and flags), never spliced into a text that is parsed back.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/db_resource_settings.h"

namespace velmora::db {

// How TLS is used. Turning TLS on always checks the server's certificate against the CA
// bundle; verify_ca leaves out the host-name check where the client library can.
enum class TlsPolicy : std::uint8_t { off, opportunistic, verify_ca, verify_full };

struct DbTarget {
  std::string dialect;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  TlsPolicy tls = TlsPolicy::off;
  // SQLite: the file path, whether a missing file is created, whether it is ":memory:".
  std::string sqlite_path;
  bool sqlite_create = false;
  bool sqlite_read_only = false;
  bool sqlite_memory = false;
  // ODBC dialects: the connection string.
  std::string odbc_connection_string;
};

// false (and absent) -> off on PostgreSQL, opportunistic on MySQL; true, require and
// verify-full -> verify_full; verify-ca -> verify_ca; any other text is refused.
Result<TlsPolicy> read_tls_policy(std::string_view dialect, std::string_view ssl);

// The target of a resource as the source (sink = false) or the sink reads it.
Result<DbTarget> build_db_target(const DbConnectionInputs& in, bool sink);

// The CA bundle certificates are checked against: $SSL_CERT_FILE when set, else the system bundle.
std::string tls_ca_bundle();

// libpq keywords and values for PQconnectdbParams (with expand_dbname off).
std::vector<std::pair<std::string, std::string>> postgres_connect_keywords(const DbTarget& target,
                                                                           std::uint64_t connect_timeout);

}  // namespace velmora::db
