/*
 * Turns the exported settings of a test database into a DbServer, and that into the JSON resource
 * a node would carry. A test starts with VELMORA_REQUIRE_DB_SERVER, which ends it at once if a
 * setting is absent.
 */
#pragma once
// The database peers that scripts/test-services.sh starts, read from its exports. A test
// whose peer is not running fails.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::db::test {

struct DbServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string ca_file;
};

inline std::optional<DbServer> db_server_from_env(const std::string& prefix) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    // The prefix brings its own underscore: "VELMORA_PG_" and "HOST" give VELMORA_PG_HOST.
    const char* v = std::getenv((prefix + name).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  auto host = get("HOST"), port = get("PORT"), user = get("USER"), pass = get("PASSWORD"), db = get("DATABASE");
  // The CA file has one name for all servers, so it takes no prefix.
  const char* ca = std::getenv("VELMORA_DB_CA_FILE");
  if (!host || !port || !user || !pass || !db || !ca) return std::nullopt;
  return DbServer{*host, *port, *user, *pass, *db, ca};
}

// The server's resource object for a dialect ("postgresql" or "mysql").
inline json::Json resource_for(const DbServer& s, const std::string& dialect) {
  return json::Json{{"dialect", dialect}, {"host", s.host},         {"port", s.port},
                    {"user", s.user},      {"password", s.password}, {"database", s.database}};
}

// Use it directly in a test body: GTEST_FAIL returns from the enclosing void function. The
// reference it declares points into the optional declared beside it, so both live equally long.
#define VELMORA_REQUIRE_DB_SERVER(var, prefix)                                                            \
  auto var##_found = ::velmora::db::test::db_server_from_env(prefix);                                      \
  if (!var##_found) GTEST_FAIL() << "the database test peers are not running: source scripts/test-services.sh start"; \
  const ::velmora::db::test::DbServer& var = *var##_found

}  // namespace velmora::db::test
