/*
 * Checks how a JSON resource turns into what a database client needs: connection URLs, TLS
 * choices, a plain-value target and ODBC connection strings. The resource first passes through the
 * node spec reader and read_db_connection_inputs, and the builders work from those inputs.
 * Expected strings are compared in full in most places, so changing a default or the order of
 * parts fails here. No database is contacted.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/secrets.h"
#include "db/connect_target.h"
#include "db/db_resource_settings.h"
#include "db/odbc_connection_string.h"
#include "plan/node_spec.h"

namespace velmora::db {
namespace {

// Wraps the resource in a whole node spec, so defaults, trimming and password registration happen
// on the same path as for a node read from a plan.
DbConnectionInputs inputs_of(json::Json resource) {
  auto spec = plan::read_node_spec(json::Json{{"resource", std::move(resource)}});
  EXPECT_TRUE(spec.ok());
  return read_db_connection_inputs(*spec);
}

// Folds the Result into one string, with failures marked by "error: ", so a table row can expect a
// URL or a refusal in the same field.
std::string source_url(json::Json resource) {
  auto url = build_source_connection_url(inputs_of(std::move(resource)));
  return url ? *url : "error: " + url.error();
}
std::string sink_url(json::Json resource) {
  auto url = build_sink_connection_url(inputs_of(std::move(resource)));
  return url ? *url : "error: " + url.error();
}

TEST(DbResourceSettings, ConnectionUrlsByDialect) {
  using json::Json;
  // The source and sink strings differ only for sqlite. A source gets "sqlite:" put before the
  // database text as it stands. A sink first drops leading sqlite prefixes, then adds "?mode=rwc"
  // unless the text already has a query or is ":memory:". So "sqlite:sqlite:x.db" becomes
  // "sqlite:x.db?mode=rwc" for a sink.
  struct Case {
    Json resource;
    std::string source;
    std::string sink;
  };
  // An empty resource means postgresql on localhost:5432 without credentials; mysql defaults to
  // 3306. A port may be a number or text, so "+6543" gives 6543, while -1, 54.3 and 70000 fall
  // back to the dialect's default. A blank user gives way to username. User and password are
  // percent-encoded byte by byte, so "p@:/w" becomes "p%40%3A%2Fw". Dialect names must match
  // exactly, including case.
  const Case cases[] = {
      {Json::object(), "postgresql://:@localhost:5432/?sslmode=disable", "postgresql://:@localhost:5432/?sslmode=disable"},
      {Json{{"dialect", "mysql"}}, "mysql://:@localhost:3306/?ssl-mode=PREFERRED", "mysql://:@localhost:3306/?ssl-mode=PREFERRED"},
      {Json{{"user", "a b"}, {"password", "p@:/w"}, {"host", "h@:/"}, {"database", "d/b"}, {"ssl", " require "}},
       "postgresql://a%20b:p%40%3A%2Fw@h@:/:5432/d/b?sslmode=require", "postgresql://a%20b:p%40%3A%2Fw@h@:/:5432/d/b?sslmode=require"},
      {Json{{"user", "  "}, {"username", "scott"}, {"port", "+6543"}}, "postgresql://scott:@localhost:6543/?sslmode=disable",
       "postgresql://scott:@localhost:6543/?sslmode=disable"},
      {Json{{"port", 5433}, {"ssl", "TRUE"}, {"user", "\xc3\xa8"}}, "postgresql://%C3%A8:@localhost:5433/?sslmode=disable",
       "postgresql://%C3%A8:@localhost:5433/?sslmode=disable"},
      {Json{{"port", "-1"}}, "postgresql://:@localhost:5432/?sslmode=disable", "postgresql://:@localhost:5432/?sslmode=disable"},
      {Json{{"port", 54.3}, {"dialect", "mysql"}, {"ssl", "verify-full"}}, "mysql://:@localhost:3306/?ssl-mode=VERIFY_IDENTITY",
       "mysql://:@localhost:3306/?ssl-mode=VERIFY_IDENTITY"},
      {Json{{"port", 70000}, {"ssl", "verify-ca"}}, "postgresql://:@localhost:5432/?sslmode=verify-ca",
       "postgresql://:@localhost:5432/?sslmode=verify-ca"},
      {Json{{"dialect", "sqlite"}, {"database", "sqlite://data/app.db"}}, "sqlite:sqlite://data/app.db", "sqlite:data/app.db?mode=rwc"},
      {Json{{"dialect", "sqlite"}, {"database", "sqlite:sqlite:x.db"}}, "sqlite:sqlite:sqlite:x.db", "sqlite:x.db?mode=rwc"},
      {Json{{"dialect", "sqlite"}, {"database", "file.db?mode=ro"}}, "sqlite:file.db?mode=ro", "sqlite:file.db?mode=ro"},
      {Json{{"dialect", "sqlite"}, {"database", ":memory:"}}, "sqlite::memory:", "sqlite::memory:"},
      {Json{{"dialect", "sqlite"}}, "sqlite:", "sqlite:?mode=rwc"},
      {Json{{"dialect", "postgres"}}, "error: Dialect 'postgres' not supported", "error: Dialect 'postgres' not supported"},
      {Json{{"dialect", "PostgreSQL"}}, "error: Dialect 'PostgreSQL' not supported",
       "error: Dialect 'PostgreSQL' not supported"},
  };
  for (const Case& c : cases) {
    // All rows share the same two checks, so the dumped resource is what tells which row failed.
    SCOPED_TRACE(c.resource.dump());
    EXPECT_EQ(source_url(c.resource), c.source);
    EXPECT_EQ(sink_url(c.resource), c.sink);
  }
}

TEST(DbResourceSettings, TlsModeMaps) {
  struct Case {
    const char* ssl;
    const char* pg;
    const char* my;
  };
  // Surrounding spaces are dropped but case counts: "TRUE" matches no known word and maps like
  // "false", to disable for PostgreSQL and PREFERRED for MySQL.
  for (const Case& c : {Case{"true", "require", "REQUIRED"}, Case{" require ", "require", "REQUIRED"},
                        Case{"verify-ca", "verify-ca", "VERIFY_CA"}, Case{"verify-full", "verify-full", "VERIFY_IDENTITY"},
                        Case{"false", "disable", "PREFERRED"}, Case{"TRUE", "disable", "PREFERRED"}}) {
    EXPECT_EQ(map_postgres_sslmode(c.ssl), c.pg) << c.ssl;
    EXPECT_EQ(map_mysql_ssl_mode(c.ssl), c.my) << c.ssl;
  }
}

// The policy is stricter than the URL words in TlsModeMaps: "true" and "require" both become
// verify_full, and "TRUE" is an error instead of a fallback.
TEST(DbResourceSettings, TlsTurnedOnAlwaysVerifiesAndUnknownWordsAreRefused) {
  EXPECT_EQ(*read_tls_policy("postgresql", "false"), TlsPolicy::off);
  // An empty setting is accepted and, for mysql, means opportunistic.
  EXPECT_EQ(*read_tls_policy("mysql", ""), TlsPolicy::opportunistic);
  EXPECT_EQ(*read_tls_policy("postgresql", "true"), TlsPolicy::verify_full);
  EXPECT_EQ(*read_tls_policy("mysql", "require"), TlsPolicy::verify_full);
  EXPECT_EQ(*read_tls_policy("postgresql", "verify-ca"), TlsPolicy::verify_ca);
  auto bad = read_tls_policy("postgresql", "TRUE");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unrecognised ssl setting 'TRUE': use false, true, require, verify-ca or verify-full");
}

// The target and the keyword list keep a value whole, so a space, "=" or quote inside it cannot
// start another keyword: "h host=evil" remains one host.
TEST(DbResourceSettings, TargetCarriesHostAndDatabaseAsPlainValues) {
  auto in = inputs_of(json::Json{{"host", "h host=evil"}, {"database", "db sslmode=disable"}, {"password", "pw'x"}});
  auto t = build_db_target(in, false);
  ASSERT_TRUE(t.ok());
  auto kv = postgres_connect_keywords(*t, 7);
  // Returns the first match, or a marker text, so a missing keyword shows up as a readable
  // mismatch.
  auto value_of = [&](const std::string& k) {
    for (auto& [key, v] : kv)
      if (key == k) return v;
    return std::string("(absent)");
  };
  EXPECT_EQ(value_of("host"), "h host=evil");
  EXPECT_EQ(value_of("dbname"), "db sslmode=disable");
  EXPECT_EQ(value_of("password"), "pw'x");
  // The resource sets no ssl, so this is the default and does not come from the text inside the
  // database name.
  EXPECT_EQ(value_of("sslmode"), "disable");
  EXPECT_EQ(value_of("connect_timeout"), "7");
}

TEST(DbResourceSettings, SqliteTargets) {
  // The flag selects the sink side, which may create the file; a source must find it there
  // already.
  auto sqlite_target = [](const char* db, bool sink) {
    return *build_db_target(inputs_of(json::Json{{"dialect", "sqlite"}, {"database", db}}), sink);
  };
  auto src = sqlite_target("data.db", false);
  EXPECT_EQ(src.sqlite_path, "data.db");
  EXPECT_FALSE(src.sqlite_create);
  auto sink = sqlite_target("sqlite://data.db", true);
  EXPECT_EQ(sink.sqlite_path, "data.db");
  EXPECT_TRUE(sink.sqlite_create);
  EXPECT_TRUE(sqlite_target(":memory:", false).sqlite_memory);
  // An explicit mode=ro outweighs the sink's wish to create the file.
  auto ro = sqlite_target("f.db?mode=ro", true);
  EXPECT_TRUE(ro.sqlite_read_only);
  EXPECT_FALSE(ro.sqlite_create);
}

TEST(DbResourceSettings, PasswordIsRegisteredForMasking) {
  // Reading the inputs is enough to register the password; no URL or connection is built, and the
  // returned inputs are dropped before the masking is checked.
  inputs_of(json::Json{{"password", "plain-db-secret-17"}});
  EXPECT_EQ(secrets::mask_secrets("x plain-db-secret-17 y"), "x *** y");
}

TEST(OdbcConnectionString, BuildsByDialect) {
  auto build = [](json::Json resource) {
    auto in = inputs_of(std::move(resource));
    auto s = build_odbc_connection_string(in.resource);
    return s ? *s : "error: " + s.error();
  };
  using json::Json;
  // Host and port are not given, so DBQ takes localhost and 1521 in front of the service name.
  EXPECT_EQ(build(Json{{"dialect", "oracle"}, {"odbcDriver", "Oracle 23 ODBC driver"}, {"serviceName", "ORCLPDB1"},
                       {"user", "app"}, {"password", "pw"}}),
            "Driver={Oracle 23 ODBC driver};DBQ=localhost:1521/ORCLPDB1;UID=app;PWD=pw;");
  // Driver, Service and Protocol come from defaults here. Without a user or password, UID and PWD
  // are left out altogether.
  EXPECT_EQ(build(Json{{"dialect", "informix"}, {"host", "db1"}, {"dbServerName", "ol_srv"}, {"database", "stores"}}),
            "Driver={IBM INFORMIX ODBC DRIVER};Host=db1;Service=9088;Server=ol_srv;Database=stores;Protocol=onsoctcp;");
  // The given string already has a uid, so user "x" is not added. The password is added and needs
  // braces because of its ";" and "}": the closing brace is doubled, turning "a;b}" into
  // "{a;b}}}". The odbcParams come last.
  EXPECT_EQ(build(Json{{"dialect", "odbc"}, {"connectionString", "DSN=prod;uid=app"}, {"user", "x"}, {"password", "a;b}"},
                       {"odbcParams", "Timeout=5"}}),
            "DSN=prod;uid=app;PWD={a;b}}};Timeout=5;");
  // A DSN takes precedence over the driver name, which is then absent from the result.
  EXPECT_EQ(build(Json{{"dialect", "odbc"}, {"dsn", "d"}, {"odbcDriver", "x"}, {"user", "app;ro"}}),
            "DSN=d;UID={app;ro};");
  EXPECT_EQ(build(Json{{"dialect", "odbc"}, {"odbcDriver", "we}ird"}}), "Driver={we}}ird};");
  EXPECT_EQ(build(Json{{"dialect", "odbc"}}),
            "error: generic ODBC: specify a DSN, a connection string, or a driver with its parameters");
  EXPECT_TRUE(build(Json{{"dialect", "oracle"}}).starts_with("error: Oracle via ODBC: specify the ODBC driver"));
  // A leading space is enough to need braces, even without special characters.
  EXPECT_EQ(quote_odbc_value(" x"), "{ x}");
  EXPECT_EQ(quote_odbc_value("plain"), "plain");
  // The key search ignores case and the spaces around a key, but it compares the whole key, so
  // "User" does not count as UID.
  EXPECT_TRUE(odbc_string_has_key("Driver={x};  uid = a;", "UID"));
  EXPECT_FALSE(odbc_string_has_key("User=a;", "UID"));
}

}  // namespace
}  // namespace velmora::db
