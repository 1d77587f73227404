/*
 * Finds the columns of a query by preparing it and reading names and types off the prepared
 * statement. describe_result_columns chooses the describer by the kind of pool the handle holds;
 * describe_on_pool then leases a connection and runs that describer on the blocking pool, since
 * the client libraries' calls block. Each describer copies what it needs into its own strings
 * before releasing the library's objects, and masks secrets in the error text it returns.
 */
#include "db/describe_query.h"

#include <memory>
#include <utility>

#include <postgresql/libpq-fe.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>

#include "base/secrets.h"
#include "base/text.h"
#include "db/mysql_decoding.h"
#include "db/postgres_decoding.h"
#include "runtime/blocking_pool.h"

namespace velmora::db {

namespace {

using Described = Result<std::vector<DescribedColumn>>;

// `failed` reads the connection's latest error at the moment it is called, so it must run before
// another command on the connection replaces that text.
Described describe_on_postgres(pg_conn* c, const std::string& sql) {
  auto failed = [c] { return make_error(secrets::mask_secrets(std::string(text::trim(PQerrorMessage(c))))); };
  // The unnamed statement: replaced by the next one, nothing left to drop.
  PGresult* prepared = PQprepare(c, "", sql.c_str(), 0, nullptr);
  // The status is taken before the result is freed. PQclear accepts null, so a failed allocation
  // needs no separate path.
  const bool ok = prepared && PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  if (!ok) return failed();
  PGresult* desc = PQdescribePrepared(c, "");
  if (!desc || PQresultStatus(desc) != PGRES_COMMAND_OK) {
    PQclear(desc);
    return failed();
  }
  std::vector<DescribedColumn> out;
  for (int i = 0; i < PQnfields(desc); ++i) {
    auto type = pg_builtin_type_name(PQftype(desc, i));
    // PQfname points into `desc`, so the name must be copied before PQclear. A type outside the
    // built-in table gets an empty name.
    out.push_back({PQfname(desc, i), type ? std::string(*type) : std::string()});
  }
  PQclear(desc);
  return out;
}

Described describe_on_mysql(st_mysql* c, const std::string& sql) {
  MYSQL_STMT* stmt = mysql_stmt_init(c);
  if (!stmt) return make_error(secrets::mask_secrets(mysql_error(c)));
  // Closes the statement on every return below; the metadata is a separate object and is freed by
  // hand.
  std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> owned(stmt, mysql_stmt_close);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) return make_error(secrets::mask_secrets(mysql_stmt_error(stmt)));
  std::vector<DescribedColumn> out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  // A statement without a result set, such as an UPDATE, has no metadata and gives an empty list,
  // not an error.
  if (!meta) return out;
  const unsigned int n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned int i = 0; i < n; ++i) {
    const MysqlColumnInfo info{static_cast<int>(fields[i].type), fields[i].flags, fields[i].charsetnr, fields[i].length};
    out.push_back({std::string(fields[i].name, fields[i].name_length), mysql_type_name(info)});
  }
  mysql_free_result(meta);
  return out;
}

Described describe_on_sqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return make_error(secrets::mask_secrets(sqlite3_errmsg(db)));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, sqlite3_finalize);
  std::vector<DescribedColumn> out;
  // Empty or comment-only text prepares successfully but leaves `stmt` null, hence the test before
  // each column count.
  for (int i = 0; stmt && i < sqlite3_column_count(stmt); ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // An expression column has no declared type: nothing is known of what it holds.
    const char* decl = sqlite3_column_decltype(stmt, i);
    out.push_back({name ? name : "", decl ? decl : ""});
  }
  return out;
}

template <class Pool, class Describe>
asio::awaitable<Described> describe_on_pool(std::shared_ptr<Pool> pool, std::string sql, Describe describe) {
  auto acquiring = pool->acquire();
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return std::move(lease).take_error();
  // The job owns the lease and the SQL text, so both outlast the blocking call even if the waiting
  // coroutine is destroyed first.
  auto job = [lease = std::move(*lease), sql = std::move(sql), describe]() mutable -> Described {
    return describe(lease->conn, sql);
  };
  auto running = runtime::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<Result<std::vector<DescribedColumn>>> describe_result_columns(DbConnection conn, std::string sql) {
  // Moving `sql` inside a branch is sound because each branch returns, so no later one sees the
  // emptied string.
  if (auto pg = conn.postgres()) {
    auto describing = describe_on_pool(pg, std::move(sql), describe_on_postgres);
    co_return co_await std::move(describing);
  }
  if (auto my = conn.mysql()) {
    auto describing = describe_on_pool(my, std::move(sql), describe_on_mysql);
    co_return co_await std::move(describing);
  }
  if (auto lite = conn.sqlite()) {
    auto describing = describe_on_pool(lite, std::move(sql), describe_on_sqlite);
    co_return co_await std::move(describing);
  }
  co_return make_error("ODBC");
}

}  // namespace velmora::db
