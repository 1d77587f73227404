/*
 * Opens ODBC connections through one process-wide environment and pools them behind a count of
 * permits. acquire_odbc_connection takes a permit, then a job picks a live idle handle or connects
 * anew; the PooledOdbcConnection that comes out returns handle and permit in release. A
 * transaction turns autocommit off and its end turns it on again, and release disconnects a
 * connection whose transaction is still marked open. Closing the pool fails the waiters and
 * disconnects the idle handles. permit_mutex_ guards the permit count and idle_mutex_ the stack of
 * idle handles, and neither is held while a connection is opened or awaited.
 */
#include "db/odbc_pool.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include "base/diagnostics.h"
#include "base/secrets.h"
#include "base/text.h"
#include "formats/text_decoding.h"
#include "runtime/blocking_pool.h"
#include "runtime/task_failure.h"

namespace velmora::db {

namespace {

// Both hints are appended straight after the failure text, hence the leading space and dash.
constexpr std::string_view kLibraryHint =
    " \u2014 the ODBC driver library cannot be loaded: check that the vendor driver is installed and, if you give its "
    "NAME, that odbcinst.ini points to the full path of the library (or give the path directly)";
constexpr std::string_view kDsnHint =
    " \u2014 driver or DSN not found: check the name in odbcinst.ini / odbc.ini (odbcinst -q -d lists the drivers)";
constexpr const char* kPoolClosed = "ODBC pool closed";
constexpr const char* kConnectionTaskFailed = "ODBC connection task failed";

// Relies on SQLWCHAR being 16 bits wide, like char16_t.
SQLWCHAR* wide_ptr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// True for SQL_SUCCESS_WITH_INFO as well, but not for SQL_NO_DATA, which callers have to test
// themselves.
bool succeeded(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

}  // namespace

std::u16string odbc_wide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = text::next_scalar(text, pos);
    if (cp >= 0x10000) {
      // Splits a scalar beyond the 16-bit range into a surrogate pair: U+1F600 leaves 0xF600,
      // whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The hint depends on the wording of the failure text, matched with case. The library test comes
// first, so a text that fits both gets the library hint; one that fits neither gets none.
std::string format_odbc_error(std::string_view context, std::string_view failure_text) {
  std::string_view hint;
  if (failure_text.find("Can't open lib") != std::string_view::npos ||
      failure_text.find("file not found") != std::string_view::npos)
    hint = kLibraryHint;
  else if (failure_text.find("Data source name not found") != std::string_view::npos ||
           failure_text.find("IM002") != std::string_view::npos)
    hint = kDsnHint;
  return fmt::format("{}: {}{}", context, failure_text, hint);
}

std::string odbc_sqlstate(short handle_type, void* handle) {
  if (!handle) return {};
  SQLWCHAR state[6] = {};
  SQLINTEGER native = 0;
  // Too short for most messages, which does no harm: a cut message gives SQL_SUCCESS_WITH_INFO,
  // and the five-character state is still complete.
  SQLWCHAR message[8];
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetDiagRecW(handle_type, handle, 1, state, &native, message, 8, &length);
  if (!succeeded(rc)) return {};
  return formats::decode_utf16_lossy(std::span<const char16_t>(reinterpret_cast<const char16_t*>(state), 5));
}

// Reads the first diagnostic record of the handle. Call it before any other ODBC call on that
// handle and before freeing it, since either loses the record.
std::string odbc_failure_text(std::string_view function, short handle_type, void* handle) {
  std::string head = fmt::format("ODBC emitted an error calling '{}':\n", function);
  if (!handle) return head + "no diagnostic record (no handle)";
  SQLWCHAR state[6] = {};
  SQLINTEGER native = 0;
  std::u16string message(1024, u'\0');
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetDiagRecW(handle_type, handle, 1, state, &native, wide_ptr(message),
                                static_cast<SQLSMALLINT>(message.size()), &length);
  // length leaves out the terminator, so 1024 units hold at most 1023 of text. A message of 1500
  // is read again into 1501 units.
  if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
    message.assign(static_cast<std::size_t>(length) + 1, u'\0');
    rc = SQLGetDiagRecW(handle_type, handle, 1, state, &native, wide_ptr(message),
                        static_cast<SQLSMALLINT>(message.size()), &length);
  }
  if (!succeeded(rc)) return head + "the driver left no diagnostic record";
  // Clamped at both ends: a negative length counts as 0, and one beyond the buffer is cut to the
  // buffer.
  message.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), message.size()));
  std::string text = formats::decode_utf16_lossy(std::span<const char16_t>(message.data(), message.size()));
  std::string sqlstate = formats::decode_utf16_lossy(std::span<const char16_t>(reinterpret_cast<const char16_t*>(state), 5));
  // A driver may echo what it was given; registered secrets never leave here.
  return secrets::mask_secrets(
      fmt::format("{}State: {}, Native error: {}, Message: {}", head, sqlstate, static_cast<long>(native), text));
}

// ---------------------------------------------------------------------------------------------
// Environment

namespace {

struct OdbcEnvironment {
  SQLHENV env = SQL_NULL_HENV;
  // Empty when the environment is usable; otherwise connect_odbc returns this text on each call.
  std::string failure;
  // Held only while a connection handle is allocated from the environment.
  std::mutex lock;
};

OdbcEnvironment& odbc_environment() {
  // Built once, by the first caller; concurrent first callers wait for it. Never freed: the
  // driver manager keeps it until the process ends.
  static OdbcEnvironment* environment = [] {
    auto* e = new OdbcEnvironment();
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e->env);
    if (!succeeded(rc)) {
      e->env = SQL_NULL_HENV;
      // Written out by hand because without an environment handle there is nothing to ask for a
      // diagnostic.
      e->failure = "cannot initialise the ODBC driver manager: ODBC emitted an error calling 'SQLAllocHandle':\n"
                   "no environment handle";
      return e;
    }
    // ODBC requires the version to be declared before a connection handle is allocated from the
    // environment.
    rc = SQLSetEnvAttr(e->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3_80), 0);
    if (!succeeded(rc)) {
      e->failure = "cannot initialise the ODBC driver manager: " +
                   odbc_failure_text("SQLSetEnvAttr", SQL_HANDLE_ENV, e->env);
      SQLFreeHandle(SQL_HANDLE_ENV, e->env);
      e->env = SQL_NULL_HENV;
    }
    return e;
  }();
  return *environment;
}

// The length goes to SQLDriverConnectW as a SQLSMALLINT, whose largest value is 32767, so a string
// of 32768 units is refused.
constexpr std::size_t kMaxConnectionStringUnits = 32768;

// Runs one statement directly on the connection.
Result<void> exec_on_connection(SQLHDBC dbc, std::string_view sql) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
    return make_error(odbc_failure_text("SQLAllocHandle", SQL_HANDLE_DBC, dbc));
  std::u16string text = odbc_wide(sql);
  SQLRETURN rc = SQLExecDirectW(stmt, wide_ptr(text), static_cast<SQLINTEGER>(text.size()));
  Result<void> out;
  // SQL_NO_DATA is no failure: a statement that touched no rows may return it. The error text is
  // taken before the handle is freed.
  if (!succeeded(rc) && rc != SQL_NO_DATA) out = make_error(odbc_failure_text("SQLExecDirect", SQL_HANDLE_STMT, stmt));
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return out;
}

// Fixes how this session writes numbers and dates as text, so that 1.5 does not come as 1,5 under
// another locale.
constexpr std::string_view kOracleSessionSetup[] = {
    "ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,'",
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'",
    "ALTER SESSION SET NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF'",
};

}  // namespace

OdbcDbc& OdbcDbc::operator=(OdbcDbc&& o) noexcept {
  if (this != &o) {
    // The handle held so far is disconnected first; overwriting it would leak the connection.
    close();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

// Safe to repeat, since the exchange empties handle_ before anything else happens.
void OdbcDbc::close() {
  if (!handle_) return;
  SQLHDBC dbc = std::exchange(handle_, nullptr);
  SQLRETURN rc = SQLDisconnect(dbc);
  // State 25000 means a transaction is still open and the disconnect was refused. Rolling back
  // first lets the second attempt through, and a handle must be disconnected before it can be
  // freed.
  if (!succeeded(rc) && odbc_sqlstate(SQL_HANDLE_DBC, dbc) == "25000") {
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// Blocks while the driver connects, so the pool calls it from jobs.
Result<OdbcDbc> connect_odbc(std::string_view connection_string, std::uint32_t login_timeout, std::string_view dialect) {
  OdbcEnvironment& environment = odbc_environment();
  if (!environment.failure.empty()) return make_error(environment.failure);
  std::u16string wide = odbc_wide(connection_string);
  if (wide.size() >= kMaxConnectionStringUnits)
    return make_error(fmt::format("ODBC connection failed: the connection string is too long ({} UTF-16 units, "
                                  "at most {})",
                                  wide.size(), kMaxConnectionStringUnits - 1));
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLRETURN rc;
  {
    std::lock_guard lock(environment.lock);
    rc = SQLAllocHandle(SQL_HANDLE_DBC, environment.env, &dbc);
  }
  if (!succeeded(rc))
    return make_error(format_odbc_error("ODBC connection failed",
                                        odbc_failure_text("SQLAllocHandle", SQL_HANDLE_ENV, environment.env)));
  // For failures before OdbcDbc owns the handle: the diagnostic is read first, then the handle is
  // freed.
  auto fail = [&](std::string_view function) {
    std::string text = format_odbc_error("ODBC connection failed", odbc_failure_text(function, SQL_HANDLE_DBC, dbc));
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return make_error(std::move(text));
  };
  // Has to be set before connecting. In ODBC a login timeout of 0 means waiting without limit, so
  // 0 is raised to 1 second.
  rc = SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max<std::uint32_t>(login_timeout, 1))),
                          SQL_IS_UINTEGER);
  if (!succeeded(rc)) return fail("SQLSetConnectAttr");
  {
    // Drivers may switch the process locale while they connect (the PostgreSQL driver does,
    // with setlocale, which is not thread-safe): connections open one at a time.
    static std::mutex connecting;
    std::lock_guard<std::mutex> one_at_a_time(connecting);
    rc = SQLDriverConnectW(dbc, nullptr, wide_ptr(wide), static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT);
  }
  if (!succeeded(rc)) return fail("SQLDriverConnect");
  // From here on the handle has an owner.
  OdbcDbc out(dbc);
  if (dialect == "oracle") {
    for (std::string_view statement : kOracleSessionSetup) {
      auto done = exec_on_connection(dbc, statement);
      // A failed setup statement is only logged; the connection is still handed out.
      if (!done) diag::stderr_line(fmt::format("[odbc] session setup ignored ({}): {}", statement, done.error()));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pool

OdbcPool::OdbcPool(std::string connection_string, std::string dialect, std::uint32_t max_connections,
                   std::uint32_t login_timeout)
    : connection_string_(std::move(connection_string)),
      dialect_(std::move(dialect)),
      permits_total_(std::max<std::uint32_t>(max_connections, 1)),
      login_timeout_(login_timeout),
      permits_free_(permits_total_) {
  // push_idle takes the capacity as its limit, so this reservation sets the size of the idle
  // stack.
  idle_.reserve(permits_total_);
}

std::size_t OdbcPool::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

void OdbcPool::give_permit() {
  {
    std::lock_guard lock(permit_mutex_);
    ++permits_free_;
  }
  // Notified after the count has gone up and the lock is free, so a woken waiter finds the permit.
  permit_freed_.notify_one();
}

// On false the handle stays with the caller, who has to close it.
bool OdbcPool::push_idle(OdbcDbc& dbc) {
  if (closed()) return false;
  std::lock_guard lock(idle_mutex_);
  // close_odbc_pool swaps in a vector without capacity, so a release that passed the closed() test
  // just before is still refused here.
  if (idle_.size() >= idle_.capacity()) return false;
  idle_.push_back(std::move(dbc));
  return true;
}

// Moving empties the source's pool_, so its release returns at once and the permit is given back
// only once.
PooledOdbcConnection::PooledOdbcConnection(PooledOdbcConnection&& o) noexcept
    : pool_(std::move(o.pool_)),
      dbc_(std::move(o.dbc_)),
      discard_(o.discard_.load()),
      transaction_open_(o.transaction_open_) {}

PooledOdbcConnection& PooledOdbcConnection::operator=(PooledOdbcConnection&& o) noexcept {
  if (this != &o) {
    // Hands back the connection held so far; otherwise its permit would be lost to the pool.
    release();
    pool_ = std::move(o.pool_);
    dbc_ = std::move(o.dbc_);
    discard_ = o.discard_.load();
    transaction_open_ = o.transaction_open_;
  }
  return *this;
}

void PooledOdbcConnection::release() {
  if (!pool_) return;
  // A local share keeps the pool alive to the end, although pool_ is already empty.
  std::shared_ptr<OdbcPool> pool = std::move(pool_);
  pool_.reset();
  // An open transaction or a discard mark keeps the handle out of the idle stack, so the next user
  // cannot inherit uncommitted work.
  if (dbc_ && !discarding() && !transaction_open_) pool->push_idle(dbc_);
  // Not taken back: disconnected here, before the permit lets another acquirer in.
  dbc_.close();
  discard_ = false;
  transaction_open_ = false;
  pool->give_permit();
}

namespace {

// Waits for a permit; false once the permits are closed.
asio::awaitable<bool> take_odbc_permit(std::shared_ptr<OdbcPool> pool) {
  // A wake-up is only a reason to look again: another acquirer may have taken the permit
  // meanwhile. The lock ends with the inner block, so it is not held across the wait.
  for (;;) {
    {
      std::lock_guard lock(pool->permit_mutex_);
      // Tested before the count, so a closed pool refuses even when permits are free.
      if (pool->permits_closed_) {
        // Passes the closing on to the next waiter.
        pool->permit_freed_.notify_one();
        co_return false;
      }
      if (pool->permits_free_ > 0) {
        --pool->permits_free_;
        co_return true;
      }
    }
    // A waiter that leaves (cancelled) after being woken hands the wake-up on; a spurious
    // one only makes somebody look again.
    struct PassOn {
      runtime::Notify* notify;
      bool woken = false;
      ~PassOn() {
        if (!woken) notify->notify_one();
      }
    } pass_on{&pool->permit_freed_};
    auto waiting = pool->permit_freed_.notified();
    co_await std::move(waiting);
    pass_on.woken = true;
  }
}

// Pops idle handles newest first until one the driver does not know to be dead; opens a new
// connection when none is left.
Result<OdbcDbc> checkout_odbc_connection(OdbcPool& pool) {
  // With A below B on the stack and B dead, B is closed and the next round tries A. The lock
  // covers only the pop, as asking the driver or connecting may take long.
  for (;;) {
    OdbcDbc candidate;
    {
      std::lock_guard lock(pool.idle_mutex_);
      if (!pool.idle_.empty()) {
        candidate = std::move(pool.idle_.back());
        pool.idle_.pop_back();
      }
    }
    if (!candidate) return connect_odbc(pool.connection_string_, pool.login_timeout_, pool.dialect_);
    // Starts as dead, so a handle counts as alive only if the driver says so; a failed query
    // closes it too.
    SQLUINTEGER dead = SQL_CD_TRUE;
    SQLRETURN rc = SQLGetConnectAttrW(candidate.get(), SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr);
    if (succeeded(rc) && dead == SQL_CD_FALSE) return candidate;
    candidate.close();
  }
}

// Lets go of handles on the blocking pool, bottom of the stack first.
void disconnect_odbc_handles(std::vector<OdbcDbc>& handles) {
  for (OdbcDbc& h : handles) h.close();
  handles.clear();
}

}  // namespace

// Opens one connection before the pool exists, so wrong settings are reported here and not at the
// first acquire. That connection becomes the first idle one.
asio::awaitable<Result<std::shared_ptr<OdbcPool>>> open_odbc_pool(std::string connection_string, std::string dialect,
                                                                 std::uint64_t connect_timeout,
                                                                 std::uint32_t max_connections) {
  // Clamped because a bare cast would wrap: 5000000000 would become 705032704.
  const auto login_timeout = static_cast<std::uint32_t>(std::min<std::uint64_t>(connect_timeout, 4294967295u));
  // Works on copies, because the strings themselves are moved into the pool afterwards.
  auto job = [cs = connection_string, login_timeout, dialect] { return connect_odbc(cs, login_timeout, dialect); };
  auto running = run_odbc_job<Result<OdbcDbc>>(std::move(job), kConnectionTaskFailed);
  Result<OdbcDbc> first = co_await std::move(running);
  if (!first) co_return std::move(first).take_error();
  auto pool = std::make_shared<OdbcPool>(std::move(connection_string), std::move(dialect), max_connections,
                                         login_timeout);
  // No lock is needed while nobody else has the pool, and no permit either: idle handles hold
  // none.
  pool->idle_.push_back(std::move(*first));
  co_return pool;
}

asio::awaitable<Result<PooledOdbcConnection>> acquire_odbc_connection(std::shared_ptr<OdbcPool> pool) {
  auto taking = take_odbc_permit(pool);
  if (!co_await std::move(taking)) co_return make_error(kPoolClosed);
  // The permit goes back unless a connection leaves with it (a failure or a cancelled wait).
  struct PermitGuard {
    // A plain pointer is enough, because the coroutine's own pool parameter outlives this guard.
    OdbcPool* pool;
    bool armed = true;
    ~PermitGuard() {
      if (armed) pool->give_permit();
    }
  } permit{pool.get()};
  auto job = [pool] { return checkout_odbc_connection(*pool); };
  auto running = run_odbc_job<Result<OdbcDbc>>(std::move(job), kConnectionTaskFailed);
  Result<OdbcDbc> got = co_await std::move(running);
  if (!got) co_return std::move(got).take_error();
  // From here the connection carries the permit and gives it back in release.
  permit.armed = false;
  co_return PooledOdbcConnection(pool, std::move(*got));
}

// Does not wait for connections in use: they are disconnected at their release, because push_idle
// refuses them once closed_ is set.
asio::awaitable<void> close_odbc_pool(std::shared_ptr<OdbcPool> pool) {
  pool->closed_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(pool->permit_mutex_);
    pool->permits_closed_ = true;
  }
  pool->permit_freed_.notify_waiters();
  // For a waiter between its look at the permits and its wait: the stored wake-up finds it.
  pool->permit_freed_.notify_one();
  // Shared with the job, so the handles stay valid even if this wait is given up.
  auto taken = std::make_shared<std::vector<OdbcDbc>>();
  {
    std::lock_guard lock(pool->idle_mutex_);
    taken->swap(pool->idle_);
  }
  if (taken->empty()) co_return;
  // A panic in the job is swallowed, so closing does not report it.
  try {
    auto running = runtime::run_blocking([taken] { disconnect_odbc_handles(*taken); });
    co_await std::move(running);
  } catch (const runtime::TaskPanic&) {
  }
}

Result<PooledOdbcConnection> begin_odbc_transaction(PooledOdbcConnection connection) {
  SQLRETURN rc = SQLSetConnectAttrW(connection.handle(), SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_OFF)), SQL_IS_UINTEGER);
  if (!succeeded(rc)) {
    std::string text = odbc_failure_text("SQLSetConnectAttr", SQL_HANDLE_DBC, connection.handle());
    // Whether autocommit is on or off is uncertain after the failure, so the connection must not
    // return to the pool.
    connection.discard();
    connection.release();
    return make_error(fmt::format("BEGIN (autocommit off) failed: {}", text));
  }
  // Set only after autocommit is off; if the connection is then dropped without a commit or
  // rollback, release disconnects it.
  connection.set_transaction_open(true);
  return connection;
}

// If SQLEndTran fails, the transaction stays marked open and the connection will not be pooled.
Result<void> end_odbc_transaction(HeldOdbcConnection& held, bool commit) {
  PooledOdbcConnection& c = held.connection;
  if (!c) return make_error(commit ? "COMMIT failed: no connection" : "ROLLBACK failed: no connection");
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, c.handle(), commit ? SQL_COMMIT : SQL_ROLLBACK);
  if (!succeeded(rc))
    return make_error(fmt::format("{} failed: {}", commit ? "COMMIT" : "ROLLBACK",
                                  odbc_failure_text("SQLEndTran", SQL_HANDLE_DBC, c.handle())));
  rc = SQLSetConnectAttrW(c.handle(), SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON)), SQL_IS_UINTEGER);
  // By now the commit or rollback has taken effect, so a failure here is not reported. The mark
  // just stays, and release disconnects instead of pooling a connection without autocommit.
  if (succeeded(rc)) c.set_transaction_open(false);
  return {};
}

}  // namespace velmora::db
