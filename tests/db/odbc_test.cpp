/*
 * Exercises the ODBC path with real drivers, from connecting and reading values to pooling,
 * transactions, cancelling and error texts. The fixture opens a DbConnection and runs coroutines
 * to completion; query drains a statement into rows or an error text. Other tests take the pool
 * from the connection and drive checkout, release and closing themselves. Many use a pool of one,
 * so idle_count or a further query shows whether the previous statement gave its connection back
 * or lost it. The driver settings must be exported before the tests run.
 */
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/secrets.h"
#include "db/db_connection.h"
#include "db/db_servers.h"
#include "db/drained_query.h"
#include "db/odbc_pool.h"
#include "db/query_stream.h"
#include "engine/runtime_fixture.h"
#include "runtime/blocking_pool.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/show_value.h"

namespace velmora::db {
namespace {

// The ODBC drivers scripts/test-services.sh registers; a test whose driver is not set up fails.
std::string odbc_env(const char* name) {
  // An unset variable reads as empty, since building a string from a null pointer is undefined.
  // Callers therefore treat unset and empty alike.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Ends the test by returning from it, so it belongs directly in a void test body, before anything
// is opened.
#define VELMORA_REQUIRE_ODBC()                                                                               \
  if (odbc_env("VELMORA_ODBC_PG_DRIVER").empty() || odbc_env("ODBCSYSINI").empty())                          \
  GTEST_FAIL() << "the ODBC drivers are not set up: source scripts/test-services.sh start"

// The password stands in braces so that a ";" in it does not end the value. BoolsAsChar=0 makes
// the driver report bool columns as bits instead of text, which the Bool values expected below
// depend on.
std::string pg_odbc_string(const test::DbServer& pg) {
  return "Driver={" + odbc_env("VELMORA_ODBC_PG_DRIVER") + "};Server=" + pg.host + ";Port=" + pg.port +
         ";Database=" + pg.database + ";UID=" + pg.user + ";PWD={" + pg.password + "};BoolsAsChar=0;";
}

using test::Drained;
using test::drain_query;
using test::show_row;

class OdbcTest : public engine::test::RuntimeFixture {
 protected:
  // For tests in which connecting is a precondition: the exception ends the test with the
  // connection error as its message. Where the failure itself is examined, use try_open.
  DbConnection open(const std::string& connection_string, std::uint32_t max_connections = 2,
                    const std::string& dialect = "odbc") {
    auto c = try_open(connection_string, max_connections, dialect);
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }
  Result<DbConnection> try_open(const std::string& connection_string, std::uint32_t max_connections = 2,
                                const std::string& dialect = "odbc") {
    DbConnectSpec s;
    s.dialect = dialect;
    s.connect_timeout = 5;
    s.max_connections = max_connections;
    s.target.dialect = dialect;
    s.target.odbc_connection_string = connection_string;
    // The spec is a local, but run returns only with the coroutine's result, so it lives through
    // the whole opening.
    return run(open_db_connection(s));
  }
  // Failures come back in the error field and do not fail the test by themselves, so setup
  // statements have to compare it with "".
  Drained query(const DbConnection& c, std::string sql, std::vector<plan::Value> binds = {},
                std::uint64_t timeout = 0) {
    return run(drain_query(c, std::move(sql), std::move(binds), timeout));
  }
  // Keeps runs that share a server apart. A random 4000000123, for example, leaves 123 after the
  // modulo and gives "odbc_kinds123".
  static std::string unique_table(const char* stem) {
    std::random_device rd;
    return std::string(stem) + std::to_string(rd() % 1000000000);
  }
};

// The declared column type decides the value kind, not the value stored. Both n0 and nbig hold
// 123, but ten digits fit a 64-bit integer and give Int, while twenty may not and give Decimal.
TEST_F(OdbcTest, PostgresValueKindsThroughTheDriver) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg));
  std::string t = unique_table("odbc_kinds");
  ASSERT_EQ(query(c, "CREATE TABLE " + t +
                         " (i2 int2, i4 int4, i8 int8, n numeric(10,2), n0 numeric(10,0), nbig numeric(20,0), nfree numeric, "
                         "f8 float8, ts timestamp, d date, tm time, by bytea, tx text, vc varchar(10), ch char(5), "
                         "\"ünï\" int4, bo bool)")
                .error,
            "");
  // The int2 and int8 values are the lowest their types can hold, where a lost sign or a narrower
  // integer would show at once.
  ASSERT_EQ(query(c, "INSERT INTO " + t +
                         " VALUES (-32768, 7, -9223372036854775808, 12.50, 123, 123, 1234567.891, 0.5, "
                         "'2024-01-02 03:04:05.5', '2024-01-02', '13:45:00', '\\x48656c6c6f', '', 'abc', 'ab', 1, true)")
                .error,
            "");
  // The columns not named here default to null, so this row holds a null in every column type.
  ASSERT_EQ(query(c, "INSERT INTO " + t + " (i4) VALUES (NULL)").error, "");
  // The explicit order puts the filled row, with i4 = 7, at index 0 and the null row at index 1.
  Drained d = query(c, "SELECT * FROM " + t + " ORDER BY i4 NULLS LAST");
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 2u);
  // The char(5) value arrives padded to five characters, the time as text and the bytea as its raw
  // bytes. The empty tx is a String, distinct from the nulls of the next row.
  EXPECT_EQ(show_row(d.rows[0]),
            "i2=Int:-32768 | i4=Int:7 | i8=Int:-9223372036854775808 | n=Decimal:12.50 | n0=Int:123 | "
            "nbig=Decimal:123 | nfree=Decimal:1234567.891 | f8=Float:0.5 | ts=DateTime:2024-01-02 03:04:05.500 | "
            "d=Date:2024-01-02 | tm=String:13:45:00 | by=String:Hello | tx=String: | vc=String:abc | ch=String:ab    | "
            "\u00fcn\u00ef=Int:1 | bo=Bool:true");
  for (const plan::Value& v : d.rows[1].values) EXPECT_TRUE(v.is_null()) << show_row(d.rows[1]);
  // If an assertion above ends the test early, the table stays behind; its random name keeps it
  // out of the way of later runs.
  query(c, "DROP TABLE " + t);
  run(c.close());
}

TEST_F(OdbcTest, BindsRepeatedColumnsAndStatementsWithoutRows) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  // Its length comes back as the len column, so a bind cut short would show as a number below
  // 4001.
  const std::string long_text(4001, 'x');
  // The casts give each parameter a definite type on the server, as a bare "?" has none of its
  // own. Two columns are named x on purpose.
  Drained d = query(c,
                    "SELECT CAST(? AS int8) + 1 AS x, CAST(? AS text) AS x, CAST(? AS numeric(6,2)) AS n, "
                    "CAST(? AS text) IS NULL AS z, CAST(? AS float8) AS f, length(CAST(? AS text)) AS len, "
                    "CAST(? AS text) AS j, CAST(? AS boolean)::int AS b, length(CAST(? AS text)) AS e",
                    {plan::Value::integer(41), plan::Value::string("s\u00e9"),
                     plan::Value::decimal(*plan::Decimal::parse("1.50")), plan::Value(), plan::Value::floating(2.5),
                     plan::Value::string(long_text), plan::Value::json(json::Json{{"b", 1}, {"a", 2}}),
                     plan::Value::boolean(true), plan::Value::string("")});
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 1u);
  // Of two columns with the same name, the later one remains: x shows the text, and the 42 from 41
  // + 1 is gone. The JSON bind keeps its key order, b before a, and the empty string arrives as
  // text of length 0, not as null.
  EXPECT_EQ(show_row(d.rows[0]),
            "x=String:s\u00e9 | n=Decimal:1.50 | z=Bool:true | f=Float:2.5 | len=Int:4001 | "
            "j=String:{\"b\":1,\"a\":2} | b=Int:1 | e=Int:0");
  // No result set, and a result without rows: no rows, and the one connection is free again.
  Drained none = query(c, "SET search_path TO public");
  EXPECT_EQ(none.error, "");
  EXPECT_TRUE(none.rows.empty());
  Drained empty = query(c, "SELECT 1 AS a WHERE false");
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(c.odbc()->idle_count(), 1u);
  run(c.close());
}

TEST_F(OdbcTest, LongValuesFetchInFullOrFailWithTheBufferMessage) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  // Two things are tested together: long values and many rows. The last row is the one compared,
  // so the reading has to stay correct to the end.
  Drained fits = query(c, "SELECT repeat('\u00e9', 100000) AS t, g FROM generate_series(1, 130) g");
  ASSERT_EQ(fits.error, "");
  ASSERT_EQ(fits.rows.size(), 130u);
  // The expected text is 100000 characters but 200000 bytes, because this letter takes two bytes
  // in UTF-8.
  EXPECT_EQ(fits.rows[129].values[0].as_string(), [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "\u00e9";
    return s;
  }());
  // The generated number confirms that index 129 really holds row 130 and not a repeat of an
  // earlier one.
  EXPECT_EQ(velmora::testing::show_value(fits.rows[129].values[1]), "Int:130");
  Drained too_long = query(c, "SELECT repeat('x', 140000) AS t");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the prefix is left open.
  EXPECT_EQ(too_long.error.rfind("ODBC: a value is longer than the read buffer (65536 characters for columns of "
                                 "undeclared size, e.g. CLOB/TEXT): ",
                                 0),
            0u)
      << too_long.error;
  // The failed reading's connection was disconnected, not reused.
  EXPECT_EQ(c.odbc()->idle_count(), 0u);
  // The pool has no idle connection left at this point, so this query succeeds only if its place
  // was freed for a new one.
  EXPECT_EQ(query(c, "SELECT 1 AS one").rows.size(), 1u);
  run(c.close());
}

TEST_F(OdbcTest, ErrorsCarryTheDriverManagersTextAndHints) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  // The server rejects the misspelt keyword with SQLSTATE 42601, a syntax error, which must reach
  // the caller behind the name of the ODBC call.
  Drained bad = query(c, "SELEC 1");
  EXPECT_EQ(bad.error.rfind("ODBC query failed: ODBC emitted an error calling 'SQLExecDirect':\nState: 42601, ", 0), 0u)
      << bad.error;
  // A failed statement costs the connection too: it is not put back, and the next query opens
  // another.
  EXPECT_EQ(c.odbc()->idle_count(), 0u);
  EXPECT_EQ(query(c, "SELECT 1 AS one").rows.size(), 1u);
  run(c.close());

  // The driver manager itself answers IM002 for an unknown DSN, so no server is involved. The
  // connection string carries a password in order to show that the error does not repeat it.
  auto no_dsn = try_open("DSN=velmora-no-such-dsn;UID=u;PWD=secret-pass;");
  ASSERT_FALSE(no_dsn);
  EXPECT_EQ(no_dsn.error().rfind("ODBC connection failed: ODBC emitted an error calling 'SQLDriverConnect':\nState: IM002", 0),
            0u)
      << no_dsn.error();
  // The hint comes after the driver manager's own text, so the start and the end are checked
  // separately and the middle is left open.
  EXPECT_TRUE(no_dsn.error().ends_with(
      " \u2014 driver or DSN not found: check the name in odbcinst.ini / odbc.ini (odbcinst -q -d lists the drivers)"))
      << no_dsn.error();
  EXPECT_EQ(no_dsn.error().find("secret-pass"), std::string::npos);

  // Here the driver cannot be loaded, which gets a different hint from a name that is not found.
  auto no_library = try_open("Driver={" + odbc_env("VELMORA_ODBC_MISSING_DRIVER") + "};");
  ASSERT_FALSE(no_library);
  EXPECT_TRUE(no_library.error().ends_with(
      " \u2014 the ODBC driver library cannot be loaded: check that the vendor driver is installed and, if you give its "
      "NAME, that odbcinst.ini points to the full path of the library (or give the path directly)"))
      << no_library.error();

  // This one reaches the server and is refused there. The wording is the server's, so only the
  // prefix and the absence of the password are checked.
  auto wrong_password = try_open("Driver={" + odbc_env("VELMORA_ODBC_PG_DRIVER") + "};Server=" + pg.host +
                                 ";Port=" + pg.port + ";Database=" + pg.database + ";UID=" + pg.user +
                                 ";PWD=not-the-password;");
  ASSERT_FALSE(wrong_password);
  EXPECT_EQ(wrong_password.error().rfind("ODBC connection failed: ", 0), 0u);
  EXPECT_EQ(wrong_password.error().find("not-the-password"), std::string::npos) << wrong_password.error();
  // A password inside the connection string is masked wherever a text passes the masking.
  EXPECT_EQ(secrets::mask_secrets("a not-the-password b {x}}y}"), "a *** b {x}}y}");
  // The password is registered although the connection fails. Finding it takes a lower-case key
  // with spaces around it, a ";" inside braces and a doubled brace: "{x}}y;z}" stands for "x}y;z".
  auto braced = try_open("DSN=velmora-no-such-dsn;pwd = {x}}y;z};");
  ASSERT_FALSE(braced);
  EXPECT_EQ(secrets::mask_secrets("x}y;z"), "***");
}

// Returns the handle as text, or the error. The connection goes back to the pool when the
// coroutine ends, and pool_of_one relies on that for its next acquire.
asio::awaitable<std::string> acquire_and_show(std::shared_ptr<OdbcPool> pool) {
  auto acquiring = acquire_odbc_connection(pool);
  Result<PooledOdbcConnection> got = co_await std::move(acquiring);
  if (!got) co_return got.error();
  co_return fmt::format("{}", got->handle());
}

// Two acquirers of a pool of one: the second waits for the first's connection and gets that
// very handle; closing the pool sends a waiter away and disconnects a connection released later.
asio::awaitable<std::vector<std::string>> pool_of_one(std::shared_ptr<OdbcPool> pool) {
  std::vector<std::string> seen;
  auto first_acquire = acquire_odbc_connection(pool);
  Result<PooledOdbcConnection> first = co_await std::move(first_acquire);
  if (!first) co_return std::vector<std::string>{first.error()};
  // Noted before the release, as the value to compare with what the second acquirer receives.
  const std::string handle = fmt::format("{}", first->handle());
  auto second_task = runtime::spawn<std::string>(acquire_and_show(pool));
  // Gives the second task time to reach the pool and wait there. Without the pause, the release
  // could come first and the handing over to a waiter would go untested.
  auto pause = runtime::sleep_for(std::chrono::milliseconds(200));
  co_await std::move(pause);
  seen.push_back(fmt::format("idle while both out: {}", pool->idle_count()));
  first->release();
  auto second_done = second_task.join();
  runtime::TaskResult<std::string> second = co_await std::move(second_done);
  seen.push_back(second.value() == handle ? "same handle" : "other handle " + second.value());

  // Takes the only connection again, so that closing meets both cases at once: a connection still
  // out and a task waiting for it.
  auto again = acquire_odbc_connection(pool);
  Result<PooledOdbcConnection> held = co_await std::move(again);
  auto waiter = runtime::spawn<std::string>(acquire_and_show(pool));
  auto pause2 = runtime::sleep_for(std::chrono::milliseconds(100));
  co_await std::move(pause2);
  // Closing finishes while held is still out, so it does not wait for borrowed connections to
  // return.
  auto closing = close_odbc_pool(pool);
  co_await std::move(closing);
  auto waiter_done = waiter.join();
  runtime::TaskResult<std::string> sent_away = co_await std::move(waiter_done);
  seen.push_back(sent_away.value());
  held->release();
  seen.push_back(fmt::format("idle after release: {}", pool->idle_count()));
  // A closed pool answers a new acquirer with the same error as a waiter, instead of leaving it to
  // wait.
  auto late = acquire_odbc_connection(pool);
  Result<PooledOdbcConnection> refused = co_await std::move(late);
  seen.push_back(refused ? std::string("late got one") : refused.error());
  co_return seen;
}

TEST_F(OdbcTest, PoolOfOneHandsTheSameConnectionOnAndClosingSendsWaitersAway) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  // The entries follow the order in which pool_of_one records them, so a mismatch points to the
  // step that went wrong.
  EXPECT_EQ(run(pool_of_one(c.odbc())),
            (std::vector<std::string>{"idle while both out: 0", "same handle", "ODBC pool closed",
                                      "idle after release: 0", "ODBC pool closed"}));
}

// Runs a statement directly on a connection already taken from the pool. The fixture's query would
// ask the pool for one, and a pool of one has none left during the transaction.
Result<void> exec_held(HeldOdbcConnection& held, const std::string& sql) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, held.connection.handle(), &stmt))) return make_error("alloc");
  std::u16string text = odbc_wide(sql);
  // The length is given in 16-bit units, which is what size() of the UTF-16 text counts, so no
  // terminator is needed.
  SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  Result<void> out;
  // The diagnostics belong to the statement handle, so they have to be read before it is freed.
  if (!SQL_SUCCEEDED(rc)) out = make_error(odbc_failure_text("SQLExecDirect", SQL_HANDLE_STMT, stmt));
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return out;
}

// Inserts a row in a transaction and ends it: whether the connection went back to the pool.
asio::awaitable<std::string> transaction(std::shared_ptr<OdbcPool> pool, std::string table, bool commit) {
  auto acquiring = acquire_odbc_connection(pool);
  Result<PooledOdbcConnection> conn = co_await std::move(acquiring);
  if (!conn) co_return conn.error();
  // The connection has one owner at a time: it moves from the acquire result into the job, through
  // begin_odbc_transaction and into held. The lambda is mutable because it moves from its own
  // capture. It returns "ended" on success and otherwise names the step that failed.
  auto job = [c = std::move(*conn), table, commit]() mutable -> std::string {
    auto begun = begin_odbc_transaction(std::move(c));
    if (!begun) return begun.error();
    auto held = std::make_shared<HeldOdbcConnection>();
    held->connection = std::move(*begun);
    if (!held->connection.transaction_open()) return "transaction flag not set";
    auto inserted = exec_held(*held, "INSERT INTO " + table + " VALUES (1)");
    if (!inserted) return inserted.error();
    auto ended = end_odbc_transaction(*held, commit);
    if (!ended) return ended.error();
    // Ending must also clear the flag, whether by commit or by rollback.
    return held->connection.transaction_open() ? "still open" : "ended";
  };
  // The ODBC calls block their thread, so the job runs on the blocking pool and the runtime can go
  // on with other work.
  auto running = runtime::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

// The row count tells the outcomes apart: 0 after the rollback, 1 after the commit, 2 after the
// plain insert. With a pool of one, all steps depend on the transaction giving its connection
// back.
TEST_F(OdbcTest, TransactionsCommitAndRollBack) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  std::string t = unique_table("odbc_tx");
  ASSERT_EQ(query(c, "CREATE TABLE " + t + " (v int4)").error, "");
  EXPECT_EQ(run(transaction(c.odbc(), t, false)), "ended");
  // An idle connection shows that the transaction returned it to the pool instead of disconnecting
  // it.
  EXPECT_EQ(c.odbc()->idle_count(), 1u);
  EXPECT_EQ(query(c, "SELECT * FROM " + t).rows.size(), 0u);
  EXPECT_EQ(run(transaction(c.odbc(), t, true)), "ended");
  EXPECT_EQ(c.odbc()->idle_count(), 1u);
  EXPECT_EQ(query(c, "SELECT * FROM " + t).rows.size(), 1u);
  // Back with autocommit on: a plain insert stays.
  ASSERT_EQ(query(c, "INSERT INTO " + t + " VALUES (2)").error, "");
  EXPECT_EQ(query(c, "SELECT * FROM " + t).rows.size(), 2u);
  query(c, "DROP TABLE " + t);
  run(c.close());
}

// Starts a long statement and gives up on it after a short while.
asio::awaitable<bool> give_up_on(DbConnection c, std::string sql) {
  auto draining = drain_query(c, std::move(sql), {});
  auto limited = runtime::with_time_limit(std::move(draining), std::chrono::milliseconds(300));
  std::optional<Drained> got = co_await std::move(limited);
  co_return got.has_value();
}

TEST_F(OdbcTest, ACancelledReadStopsTheStatement) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  // Taken before the cancelled read, so the bound below covers both the giving up and the wait for
  // the connection.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(give_up_on(c, "SELECT pg_sleep(60) AS s")));
  // The pool's one connection comes free only when the statement stopped: long before the
  // minute the statement would take.
  Drained next = query(c, "SELECT 1 AS one");
  EXPECT_EQ(next.error, "");
  // Thirty seconds leaves room for a slow machine and is still well below the sixty that an
  // uninterrupted statement would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  run(c.close());
}

TEST_F(OdbcTest, TheDriverEnforcesTheQueryTimeOut) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(pg_odbc_string(pg), 1);
  // The last argument is the driver's own limit, far shorter than the sleep. Unlike in give_up_on,
  // nothing is cancelled from outside: SQLExecDirect itself fails, and the time-out arrives as an
  // ordinary query error.
  Drained slow = query(c, "SELECT pg_sleep(30) AS s", {}, 1);
  EXPECT_EQ(slow.error.rfind("ODBC query failed: ODBC emitted an error calling 'SQLExecDirect':", 0), 0u) << slow.error;
  EXPECT_EQ(query(c, "SELECT 1 AS one").rows.size(), 1u);
  run(c.close());
}

TEST_F(OdbcTest, OracleSessionSetupRunsOncePerConnectionAndItsFailuresAreOnlyReported) {
  VELMORA_REQUIRE_ODBC();
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  // PostgreSQL refuses ALTER SESSION: each statement is reported and the connection is used.
  ::testing::internal::CaptureStderr();
  // The dialect decides whether the session setup runs, so "oracle" triggers it on a PostgreSQL
  // driver. The capture has to start before this call, because opening may already run the setup.
  DbConnection c = open(pg_odbc_string(pg), 1, "oracle");
  EXPECT_EQ(query(c, "SELECT 1 AS one").rows.size(), 1u);
  // A second checkout of the same connection; setup run per checkout would report its statements
  // twice.
  EXPECT_EQ(query(c, "SELECT 2 AS two").rows.size(), 1u);
  run(c.close());
  // Read after closing, so the text covers the connection's whole life.
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* statement : {"ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,'",
                                "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'",
                                "ALTER SESSION SET NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF'"}) {
    const std::string line = std::string("[odbc] session setup ignored (") + statement +
                             "): ODBC emitted an error calling 'SQLExecDirect':\nState: ";
    const std::size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // The search resumes one character after the first hit, so a repeat of the line is found. If
    // there was no hit, npos + 1 wraps to 0 and the search again finds nothing, leaving the check
    // above as the one that fails.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "once per connection, not per checkout: " << err;
  }
}

// Needs the driver settings but no database server, as SQLite works on a file of its own.
TEST_F(OdbcTest, SqliteDriverReadsAFileAndNamesUnnamedColumns) {
  VELMORA_REQUIRE_ODBC();
  const std::string file = (std::filesystem::temp_directory_path() / unique_table("velmora-odbc-")).string() + ".db";
  DbConnection c = open("Driver={" + odbc_env("VELMORA_ODBC_SQLITE_DRIVER") + "};Database=" + file + ";", 2);
  ASSERT_EQ(query(c, "CREATE TABLE t (i INTEGER, n NUMERIC, r REAL, s VARCHAR(10), d DATE, ts TIMESTAMP)").error, "");
  // Six kinds of value are bound without casts, so the types the driver reports for the columns
  // decide how they are read back.
  ASSERT_EQ(query(c, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                  {plan::Value::integer(5), plan::Value::decimal(*plan::Decimal::parse("1234.5")),
                   plan::Value::floating(0.25), plan::Value::string("abc"), plan::Value::date("2024-01-15"),
                   plan::Value::date_time("2024-01-15 10:30:00")})
                .error,
            "");
  Drained d = query(c, "SELECT * FROM t");
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 1u);
  // The decimal bound to n comes back as Float, unlike the PostgreSQL numeric columns, which keep
  // Decimal. The date and the timestamp keep their kinds.
  EXPECT_EQ(show_row(d.rows[0]),
            "i=Int:5 | n=Float:1234.5 | r=Float:0.25 | s=String:abc | d=Date:2024-01-15 | "
            "ts=DateTime:2024-01-15 10:30:00");
  // SQLite lets a column be named by the empty text.
  Drained unnamed = query(c, "SELECT i AS \"\", s AS \"\", 3 AS \"\" FROM t");
  ASSERT_EQ(unnamed.error, "");
  ASSERT_EQ(unnamed.rows.size(), 1u);
  EXPECT_EQ(show_row(unnamed.rows[0]), "col_0=Int:5 | col_1=String:abc | col_2=Int:3");
  run(c.close());
  // Removed after the close, when the pool no longer holds the file open.
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velmora::db
