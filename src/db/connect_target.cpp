/*
 * Turns a resource's settings into the DbTarget a connection is opened from, and a PostgreSQL
 * target further into libpq keywords. build_db_target branches on the dialect: SQLite gets a path
 * and flags, the ODBC dialects a connection string, PostgreSQL and MySQL separate fields plus a
 * TLS policy. The ssl setting is read for the last two alone.
 */
#include "db/connect_target.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "db/odbc_connection_string.h"

namespace velmora::db {

// Surrounding blanks are dropped but case counts, so " require " is accepted and "True" is
// refused.
Result<TlsPolicy> read_tls_policy(std::string_view dialect, std::string_view ssl) {
  std::string_view s = text::trim(ssl);
  if (s.empty() || s == "false" || s == "disable")
    return dialect == "mysql" ? TlsPolicy::opportunistic : TlsPolicy::off;
  if (s == "true" || s == "require" || s == "verify-full") return TlsPolicy::verify_full;
  if (s == "verify-ca") return TlsPolicy::verify_ca;
  return make_error(
      fmt::format("unrecognised ssl setting '{}': use false, true, require, verify-ca or verify-full", s));
}

namespace {

// "path?mode=ro" and friends: the part after "?" read as options of which `mode` counts.
void read_sqlite_options(DbTarget& t, std::string_view path) {
  // "data.db?mode=ro" gives the path "data.db" and the read-only flag; without a "?" the whole
  // text is the path. Options that are not matched exactly are ignored.
  std::size_t q = path.find('?');
  t.sqlite_path = std::string(path.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view options = path.substr(q + 1);
  while (!options.empty()) {
    std::size_t amp = options.find('&');
    std::string_view opt = options.substr(0, amp);
    if (opt == "mode=rwc") t.sqlite_create = true;
    if (opt == "mode=ro") t.sqlite_read_only = true;
    if (opt == "mode=memory") t.sqlite_memory = true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last option would be read forever.
    if (amp == std::string_view::npos) break;
    options.remove_prefix(amp + 1);
  }
}

}  // namespace

Result<DbTarget> build_db_target(const DbConnectionInputs& in, bool sink) {
  DbTarget t;
  t.dialect = in.dialect;
  if (in.dialect == "sqlite") {
    std::string path = strip_sqlite_prefixes(in.database);
    if (path == ":memory:") {
      t.sqlite_memory = true;
      return t;
    }
    read_sqlite_options(t, path);
    // A sink given plain "out.db" may create the file; once the text has a "?", its options alone
    // decide that.
    if (sink && path.find('?') == std::string::npos) t.sqlite_create = true;
    return t;
  }
  if (in.dialect == "oracle" || in.dialect == "informix" || in.dialect == "odbc") {
    auto cs = build_odbc_connection_string(in.resource);
    if (!cs) return std::move(cs).take_error();
    t.odbc_connection_string = std::move(*cs);
    return t;
  }
  if (in.dialect != "postgresql" && in.dialect != "mysql")
    return make_error(fmt::format("Dialect '{}' not supported", in.dialect));
  auto tls = read_tls_policy(in.dialect, in.ssl);
  if (!tls) return std::move(tls).take_error();
  t.tls = *tls;
  t.host = in.host;
  t.port = in.port;
  t.database = in.database;
  t.user = in.user;
  t.password = in.password;
  return t;
}

std::string tls_ca_bundle() {
  const char* env = std::getenv("SSL_CERT_FILE");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return "/etc/ssl/certs/ca-certificates.crt";
}

std::vector<std::pair<std::string, std::string>> postgres_connect_keywords(const DbTarget& t,
                                                                           std::uint64_t connect_timeout) {
  std::vector<std::pair<std::string, std::string>> kv;
  kv.emplace_back("host", t.host);
  kv.emplace_back("port", std::to_string(t.port));
  kv.emplace_back("dbname", t.database);
  kv.emplace_back("user", t.user);
  kv.emplace_back("password", t.password);
  kv.emplace_back("connect_timeout", std::to_string(connect_timeout));
  kv.emplace_back("client_encoding", "UTF8");
  kv.emplace_back("application_name", "velmora-runner");
  switch (t.tls) {
    case TlsPolicy::off:
    // read_tls_policy yields opportunistic for MySQL alone, so here it is treated like off.
    case TlsPolicy::opportunistic:
      kv.emplace_back("sslmode", "disable");
      break;
    case TlsPolicy::verify_ca:
      kv.emplace_back("sslmode", "verify-ca");
      // Named explicitly, since libpq otherwise looks for a root certificate file in the user's
      // home directory.
      kv.emplace_back("sslrootcert", tls_ca_bundle());
      break;
    case TlsPolicy::verify_full:
      kv.emplace_back("sslmode", "verify-full");
      kv.emplace_back("sslrootcert", tls_ca_bundle());
      break;
  }
  return kv;
}

}  // namespace velmora::db
