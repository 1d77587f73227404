/*
 * Opens client connections to PostgreSQL, MySQL and SQLite and puts their pools, or an ODBC pool,
 * behind one DbConnection. open_db_connection chooses by dialect and, for the first three, builds
 * an opener that the pool runs on the blocking pool whenever it needs a new connection. Opening
 * such a pool already makes its first connection, so a refused login shows up there. Each connect
 * function returns an object that owns the library handle and closes it in its destructor, on the
 * error paths too.
 */
#include "db/db_connection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <postgresql/libpq-fe.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/secrets.h"
#include "base/text.h"
#include "db/odbc_connection_string.h"

namespace velmora::db {

// libpq wants PQfinish for a failed connection as well, so this also cleans up when
// connect_postgres returns an error.
PgClientConnection::~PgClientConnection() {
  if (conn) PQfinish(conn);
}
MysqlClientConnection::~MysqlClientConnection() {
  if (conn) mysql_close(conn);
}
// SQLite usually hands out a handle even when opening fails, and it must be closed too. The v2
// form puts off the real close while statements are still unfinalized.
SqliteClientConnection::~SqliteClientConnection() {
  if (conn) sqlite3_close_v2(conn);
}

namespace {

// Library texts end in a line feed and may, in principle, echo what they were given.
std::string client_error_text(std::string_view text) {
  return secrets::mask_secrets(text::trim(text));
}

}  // namespace

Result<std::unique_ptr<PgClientConnection>> connect_postgres(const DbTarget& target, std::uint64_t connect_timeout) {
  auto kv = postgres_connect_keywords(target, connect_timeout);
  // These arrays only borrow the strings in kv, which must stay alive and unchanged until
  // PQconnectdbParams returns.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq finds the end of the list by the null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto c = std::make_unique<PgClientConnection>();
  // expand_dbname 0: a database name is only ever a name, never a connection string.
  c->conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!c->conn) return make_error("out of memory");
  // The message belongs to the connection, so it is copied into the error before c goes out of
  // scope and frees it.
  if (PQstatus(c->conn) != CONNECTION_OK) return make_error(client_error_text(PQerrorMessage(c->conn)));
  // The server's notices and warnings ("there is no transaction in progress", "table does not
  // exist, skipping") would otherwise go to standard error raw, unmasked and in pieces.
  PQsetNoticeProcessor(c->conn, [](void*, const char*) {}, nullptr);
  return c;
}

namespace {

std::once_flag mysql_library_once;

}  // namespace

Result<std::unique_ptr<MysqlClientConnection>> connect_mysql(const DbTarget& target, std::uint64_t connect_timeout) {
  // Library initialisation is not thread-safe, and mysql_init would otherwise trigger it from
  // whichever blocking-pool threads connect first.
  std::call_once(mysql_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto c = std::make_unique<MysqlClientConnection>();
  c->conn = mysql_init(nullptr);
  if (!c->conn) return make_error("out of memory");
  // Capped before the narrowing cast: 5000 becomes 3600, and 4294967296 cannot wrap to 0.
  unsigned int timeout = static_cast<unsigned int>(std::min<std::uint64_t>(connect_timeout, 3600));
  mysql_optionsv(c->conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Always TCP, to the host and port given ("localhost" would otherwise mean the local socket).
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c->conn, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(c->conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // TIMESTAMP values read in UTC, whatever the server's zone.
  mysql_optionsv(c->conn, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  std::string ca = tls_ca_bundle();
  switch (target.tls) {
    case TlsPolicy::off:
      break;
    case TlsPolicy::opportunistic:
      mysql_ssl_set(c->conn, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    case TlsPolicy::verify_ca:
    case TlsPolicy::verify_full: {
      // The connector checks the host name whenever it checks the certificate, so verify-ca
      // is as strict as verify-full here.
      my_bool on = 1;
      mysql_ssl_set(c->conn, nullptr, nullptr, ca.c_str(), nullptr, nullptr);
      // Without enforcement the connector could carry on unencrypted with a server that offers no
      // TLS.
      mysql_optionsv(c->conn, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(c->conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
    }
  }
  // An empty name becomes null, which connects without choosing a default database.
  const char* db = target.database.empty() ? nullptr : target.database.c_str();
  // Lets the server send several result sets, as a CALL can, without allowing several statements
  // in one query text.
  if (!mysql_real_connect(c->conn, target.host.c_str(), target.user.c_str(), target.password.c_str(), db,
                          target.port, nullptr, CLIENT_MULTI_RESULTS))
    return make_error(client_error_text(mysql_error(c->conn)));
  return c;
}

Result<std::unique_ptr<SqliteClientConnection>> connect_sqlite(const DbTarget& target, const std::string& memory_name) {
  auto c = std::make_unique<SqliteClientConnection>();
  // SQLite then does no locking of its own on the connection, so two threads must not use it at
  // the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string path;
  if (target.sqlite_memory) {
    path = memory_name;
    // The memory name is a URI, and without the URI flag SQLite would take it for an ordinary file
    // name.
    flags |= SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    path = target.sqlite_path;
    flags |= target.sqlite_read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // Read-only wins when both flags are set, as with "x.db?mode=rwc&mode=ro", because SQLite does
    // not accept create together with read-only.
    if (target.sqlite_create && !target.sqlite_read_only) flags |= SQLITE_OPEN_CREATE;
  }
  int rc = sqlite3_open_v2(path.c_str(), &c->conn, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it; the text then comes from the result
    // code.
    std::string message = c->conn ? sqlite3_errmsg(c->conn) : sqlite3_errstr(rc);
    return make_error(client_error_text(message));
  }
  // A source and a sink sharing one file wait for each other instead of failing at once.
  sqlite3_busy_timeout(c->conn, 5000);
  return c;
}

// Like the accessors below, returns null when another kind of pool is held; the returned pointer
// shares ownership of the pool.
std::shared_ptr<PgPool> DbConnection::postgres() const {
  auto p = std::get_if<std::shared_ptr<PgPool>>(&v_);
  return p ? *p : nullptr;
}
std::shared_ptr<MysqlPool> DbConnection::mysql() const {
  auto p = std::get_if<std::shared_ptr<MysqlPool>>(&v_);
  return p ? *p : nullptr;
}
std::shared_ptr<SqlitePool> DbConnection::sqlite() const {
  auto p = std::get_if<SqliteHandle>(&v_);
  return p ? p->pool : nullptr;
}
std::shared_ptr<OdbcPool> DbConnection::odbc() const {
  auto p = std::get_if<std::shared_ptr<OdbcPool>>(&v_);
  return p ? *p : nullptr;
}

// The variant holds one kind of pool, so at most one branch does anything. Each p keeps its pool
// alive while the coroutine is suspended.
asio::awaitable<void> DbConnection::close() const {
  if (auto p = postgres()) {
    auto closing = p->close();
    co_await std::move(closing);
  }
  if (auto p = mysql()) {
    auto closing = p->close();
    co_await std::move(closing);
  }
  if (auto p = sqlite()) {
    auto closing = p->close();
    co_await std::move(closing);
  }
  if (auto p = odbc()) {
    auto closing = close_odbc_pool(p);
    co_await std::move(closing);
  }
}

// Takes the connection by value, so the coroutine frame owns a copy and the caller's object may go
// away before closing ends.
asio::awaitable<void> close_db_connection(DbConnection connection) {
  auto closing = connection.close();
  co_await std::move(closing);
}

namespace {

// The counter gives each in-memory target its own database: in process 4321 the first is
// "file:velmora-mem-4321-1?mode=memory&cache=shared". The shared cache lets all connections opened
// under that name see the same data.
std::string next_memory_database_name() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("file:velmora-mem-{}-{}?mode=memory&cache=shared", static_cast<long>(::getpid()),
                     counter.fetch_add(1) + 1);
}

template <class Pool>
asio::awaitable<Result<std::shared_ptr<Pool>>> open_client_pool(PoolSettings settings,
                                                                 typename Pool::Opener opener) {
  auto opening = Pool::open(settings, std::move(opener));
  Result<std::shared_ptr<Pool>> pool = co_await std::move(opening);
  co_return pool;
}

}  // namespace

asio::awaitable<Result<DbConnection>> open_db_connection(DbConnectSpec spec) {
  // Zero is raised to one second because libpq takes a connect timeout of 0 as waiting forever.
  spec.connect_timeout = std::max<std::uint64_t>(spec.connect_timeout, 1);
  spec.max_connections = std::max<std::uint32_t>(spec.max_connections, 1);
  PoolSettings settings;
  settings.max_open = spec.max_connections;
  // The one-day cap keeps a huge setting from overflowing when seconds are converted to the
  // clock's finer unit.
  settings.acquire_timeout = std::chrono::seconds(std::min<std::uint64_t>(spec.connect_timeout, 86400));
  const std::string& d = spec.dialect;
  if (d == "postgresql") {
    // Copied into the opener, which the pool keeps and calls again long after this coroutine has
    // finished.
    auto target = spec.target;
    auto timeout = spec.connect_timeout;
    PgPool::Opener opener = [target, timeout] { return connect_postgres(target, timeout); };
    auto opening = open_client_pool<PgPool>(settings, std::move(opener));
    Result<std::shared_ptr<PgPool>> pool = co_await std::move(opening);
    if (!pool) co_return make_error(fmt::format("PostgreSQL connection failed: {}", pool.error()));
    co_return DbConnection(DbConnection::Variant(std::move(*pool)));
  }
  if (d == "mysql") {
    auto target = spec.target;
    auto timeout = spec.connect_timeout;
    MysqlPool::Opener opener = [target, timeout] { return connect_mysql(target, timeout); };
    auto opening = open_client_pool<MysqlPool>(settings, std::move(opener));
    Result<std::shared_ptr<MysqlPool>> pool = co_await std::move(opening);
    if (!pool) co_return make_error(fmt::format("MySQL connection failed: {}", pool.error()));
    co_return DbConnection(DbConnection::Variant(std::move(*pool)));
  }
  if (d == "sqlite") {
    auto target = spec.target;
    std::string memory_name = target.sqlite_memory ? next_memory_database_name() : std::string();
    // A shared in-memory database vanishes when its last connection closes, and the pool closes
    // idle and aged ones. This extra connection stays outside the pool to keep the data, and is
    // opened before it.
    std::shared_ptr<SqliteClientConnection> pinned;
    if (target.sqlite_memory) {
      auto job = [target, memory_name] { return connect_sqlite(target, memory_name); };
      auto running = runtime::run_blocking(std::move(job));
      Result<std::unique_ptr<SqliteClientConnection>> first = co_await std::move(running);
      if (!first) co_return make_error(fmt::format("SQLite connection failed: {}", first.error()));
      pinned = std::shared_ptr<SqliteClientConnection>(std::move(*first));
    }
    SqlitePool::Opener opener = [target, memory_name] { return connect_sqlite(target, memory_name); };
    auto opening = open_client_pool<SqlitePool>(settings, std::move(opener));
    Result<std::shared_ptr<SqlitePool>> pool = co_await std::move(opening);
    if (!pool) co_return make_error(fmt::format("SQLite connection failed: {}", pool.error()));
    co_return DbConnection(DbConnection::Variant(DbConnection::SqliteHandle{std::move(*pool), std::move(pinned)}));
  }
  if (d == "oracle" || d == "informix" || d == "odbc") {
    // Comes before the open, so the string's secrets are registered by the time a connection
    // attempt can produce an error text.
    register_odbc_string_secrets(spec.target.odbc_connection_string);
    auto opening = open_odbc_pool(spec.target.odbc_connection_string, d, spec.connect_timeout, spec.max_connections);
    Result<std::shared_ptr<OdbcPool>> pool = co_await std::move(opening);
    // Passed on as it is, without the prefix the other dialects add.
    if (!pool) co_return std::move(pool).take_error();
    co_return DbConnection(DbConnection::Variant(std::move(*pool)));
  }
  co_return make_error(fmt::format("Dialect '{}' not supported", d));
}

}  // namespace velmora::db
