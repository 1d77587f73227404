#pragma once
// A PostgreSQL connection of the test's own, beside the runner's, for looking at what the
// runner left behind (or killing its connections).
#include <postgresql/libpq-fe.h>

#include <string>
#include <vector>

#include "db/db_servers.h"

namespace velmora::db::test {

// The first column of each row of one statement, or one "error: ..." for a failed statement.
inline std::vector<std::string> pg_column(const DbServer& s, const std::string& database, const std::string& sql) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), s.password.c_str(), database.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* res = PQexec(conn, sql.c_str());
  std::vector<std::string> out;
  if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK)
    out.push_back(std::string("error: ") + PQresultErrorMessage(res));
  else
    for (int i = 0; i < PQntuples(res); ++i) out.push_back(PQgetvalue(res, i, 0));
  PQclear(res);
  PQfinish(conn);
  return out;
}

}  // namespace velmora::db::test
