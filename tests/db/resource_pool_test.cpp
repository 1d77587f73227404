/*
 * Tests how database connections are opened, pooled, shared and retried. A JSON resource becomes a
 * connect spec, and open_db_connection turns that into a pool or an error text. The first tests
 * check TLS, refused logins, dialect names and SQLite files. The later ones check the limit of a
 * pool, the lane that keeps one pool per resource id until its connections are taken out, and the
 * log lines printed to stderr during reuse and retries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "base/secrets.h"
#include "db/db_connection.h"
#include "engine/runtime_fixture.h"
#include "db/resource_pool.h"
#include "db/db_servers.h"
#include "plan/node_spec.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::db {
namespace {

class ResourcePoolTest : public engine::test::RuntimeFixture {
 protected:

  // Goes through the same input reading as a configured node, so the tests cover that step as
  // well. The timeout is in seconds and can be shortened for hosts that are expected not to
  // answer.
  static DbConnectSpec spec_for(json::Json resource, std::uint64_t timeout = 5) {
    auto spec = plan::read_node_spec(json::Json{{"resource", std::move(resource)}});
    auto in = read_db_connection_inputs(*spec);
    DbConnectSpec s;
    s.dialect = in.dialect;
    // A resource for which no URL can be built gets an empty one instead of failing here.
    s.url = build_source_connection_url(in).ok() ? *build_source_connection_url(in) : "";
    s.connect_timeout = timeout;
    s.max_connections = 5;
    auto target = build_db_target(in, false);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the spec goes on with its default target, and the test is already marked as failed.
    EXPECT_TRUE(target.ok()) << (target.ok() ? "" : target.error());
    if (target) s.target = *target;
    return s;
  }

  // Hands back the Result instead of throwing, since many of these tests expect the open to fail
  // and read its error.
  Result<DbConnection> open(DbConnectSpec spec) { return run(open_db_connection(std::move(spec))); }
};

TEST_F(ResourcePoolTest, OpensEachServerDialectWithAndWithoutTls) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  // Verified TLS needs the authority that signed the server certificates. The variable is set for
  // this test's scope, before any connection opens.
  velmora::test::ScopedEnv ca("SSL_CERT_FILE", pg.ca_file);
  for (const auto& [server, dialect] : {std::pair{&pg, "postgresql"}, std::pair{&my, "mysql"}}) {
    SCOPED_TRACE(dialect);
    auto plain = open(spec_for(test::resource_for(*server, dialect)));
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The certificate names "localhost" only: verified TLS by that name works, by address it fails.
    auto by_name = test::resource_for(*server, dialect);
    by_name["host"] = "localhost";
    by_name["ssl"] = "true";
    auto tls = open(spec_for(by_name));
    // A soft check, so that the loop still closes the plain connection and goes on to the other
    // dialect; the close of tls below is guarded for the same reason.
    EXPECT_TRUE(tls.ok()) << (tls.ok() ? "" : tls.error());
    auto by_address = test::resource_for(*server, dialect);
    by_address["ssl"] = "verify-full";
    auto refused = open(spec_for(by_address));
    // The address reaches the same server with the same certificate, so what makes this open fail
    // is the name check of verify-full.
    EXPECT_FALSE(refused.ok());
    run(plain->close());
    if (tls) run(tls->close());
  }
}

TEST_F(ResourcePoolTest, RefusedLoginAndUnreachableHostFailTheOpenWithoutTheSecret) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  for (const auto& [server, dialect, prefix] :
       {std::tuple{&pg, "postgresql", "PostgreSQL connection failed: "}, std::tuple{&my, "mysql", "MySQL connection failed: "}}) {
    SCOPED_TRACE(dialect);
    auto bad = test::resource_for(*server, dialect);
    // An unusual string, so that finding it in the error could mean nothing but a leak of the
    // password.
    bad["password"] = "wrong-secret-4711";
    auto refused = open(spec_for(bad));
    ASSERT_FALSE(refused.ok());
    // The prefix names the database product, so a user can tell which kind of connection failed
    // whatever the driver's own text says.
    EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();
    EXPECT_EQ(refused.error().find("wrong-secret-4711"), std::string::npos) << refused.error();
    auto nowhere = test::resource_for(*server, dialect);
    nowhere["port"] = 1;  // nothing listens on port 1
    // Two seconds instead of five bounds the wait on systems that drop the attempt rather than
    // refuse it.
    auto unreachable = open(spec_for(nowhere, 2));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_TRUE(unreachable.error().starts_with(prefix)) << unreachable.error();
  }
}

TEST_F(ResourcePoolTest, DialectWordsAreExact) {
  // One name differs in case and the other is a common short form; neither is mapped to
  // "postgresql". The message repeats the word as it was given.
  for (const char* d : {"PostgreSQL", "postgres"}) {
    DbConnectSpec s;
    s.dialect = d;
    auto r = open(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Dialect '") + d + "' not supported");
  }
}

TEST_F(ResourcePoolTest, SqliteFileMustExistUnlessCreatedAndMemoryIsSharedPerPool) {
  velmora::test::TempDir dir;
  std::string file = (dir.path() / "missing.db").string();
  // Opening must not create the file, or a mistyped path would quietly become an empty database.
  auto missing = open(spec_for(json::Json{{"dialect", "sqlite"}, {"database", file}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("SQLite connection failed: ")) << missing.error();

  auto mem = open(spec_for(json::Json{{"dialect", "sqlite"}, {"database", ":memory:"}}));
  ASSERT_TRUE(mem.ok()) << mem.error();
  auto other = open(spec_for(json::Json{{"dialect", "sqlite"}, {"database", ":memory:"}}));
  ASSERT_TRUE(other.ok());
  // Runs one statement on a leased connection. The pool and the SQL are passed as coroutine
  // parameters, not captured, because parameters are kept in the coroutine's own frame while
  // captures would die with the temporary lambda. The result -1 marks a failed acquire and cannot
  // be mistaken for an SQLite result code, which is never negative.
  auto exec = [&](const DbConnection& c, const char* sql) {
    return run([](std::shared_ptr<SqlitePool> pool, std::string sql) -> asio::awaitable<int> {
      auto lease = co_await pool->acquire();
      if (!lease) co_return -1;
      co_return sqlite3_exec((*lease)->conn, sql.c_str(), nullptr, nullptr, nullptr);
    }(c.sqlite(), sql));
  };
  EXPECT_EQ(exec(*mem, "CREATE TABLE t(x)"), SQLITE_OK);
  EXPECT_EQ(exec(*mem, "SELECT * FROM t"), SQLITE_OK);  // another connection of the same pool
  EXPECT_NE(exec(*other, "SELECT * FROM t"), SQLITE_OK);  // another pool: another database
  run(mem->close());
  EXPECT_EQ(exec(*mem, "SELECT 1"), -1);  // closed: no new acquisition
}

TEST_F(ResourcePoolTest, PoolLimitsConnectionsAndTimesOutInOrder) {
  // At most two connections, and 300 ms of waiting for a free one. The named shared-cache URI lets
  // both connections see one in-memory database.
  auto pool = run(SqlitePool::open(PoolSettings{2, std::chrono::milliseconds(300)}, [] {
    DbTarget t;
    t.sqlite_memory = true;
    return connect_sqlite(t, "file:velmora-pool-limit?mode=memory&cache=shared");
  }));
  ASSERT_TRUE(pool.ok());
  // Leases a and b fill the pool, so c waits 300 ms and gets the timeout text. Once a is released,
  // d succeeds at once, which shows that a timed-out waiter doesn't keep a claim on the next free
  // place.
  auto outcome = run([](std::shared_ptr<SqlitePool> p) -> asio::awaitable<std::string> {
    auto a = co_await p->acquire();
    auto b = co_await p->acquire();
    auto c = co_await p->acquire();  // both places taken: times out
    std::string r = c.ok() ? "third acquired" : c.error();
    { auto freed = std::move(*a); }  // a place comes free
    auto d = co_await p->acquire();
    r += d.ok() ? " | fourth acquired" : " | " + d.error();
    co_return r;
  }(*pool));
  EXPECT_EQ(outcome, std::string(kPoolTimedOutText) + " | fourth acquired");
  // Four acquires still leave two connections: the timed-out one opened nothing, and the limit
  // held.
  EXPECT_EQ((*pool)->open_connections(), 2u);
}

TEST_F(ResourcePoolTest, SharesOnePoolPerResourceIdAndHandsThemOverAtLaneEnd) {
  auto lane = std::make_shared<ResourcePool>();
  velmora::test::TempDir dir;
  auto spec = spec_for(json::Json{{"dialect", "sqlite"}, {"database", ":memory:"}});
  ::testing::internal::CaptureStderr();
  auto both = run([](std::shared_ptr<ResourcePool> lane, DbConnectSpec spec) -> asio::awaitable<bool> {
    auto first = co_await get_or_open_connection(lane, "r1", spec);
    auto second = co_await get_or_open_connection(lane, "r1", spec);
    DbConnectSpec other = spec;
    other.dialect = "postgres";  // a later request gets the stored pool whatever it says
    auto third = co_await get_or_open_connection(lane, "r1", other);
    // Comparing the pool pointers proves sharing; equal settings alone would not.
    co_return first && second && third && first->sqlite() == second->sqlite() && third->sqlite() == first->sqlite();
  }(lane, spec));
  // Taking the connections empties the lane but leaves them open, so whoever takes them must close
  // them, as done below. The captured stderr is fetched before the first ASSERT, because an early
  // return would leave the capture running.
  auto taken = run(take_lane_connections(lane));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "r1");
  run(close_db_connection(taken[0].second));
  EXPECT_TRUE(taken[0].second.sqlite()->closed());
  EXPECT_TRUE(both);
  // One OPENING line for three requests confirms that the pool was created once.
  EXPECT_EQ(err,
            "[pool] OPENING new connection for resource 'r1'\n"
            "[pool] REUSING existing connection for resource 'r1'\n"
            "[pool] REUSING existing connection for resource 'r1'\n");
  EXPECT_TRUE(lane->entries().empty());
}

TEST_F(ResourcePoolTest, RetriesAnnounceEachAttemptAndKeepTheLastError) {
  auto lane = std::make_shared<ResourcePool>();
  velmora::test::TempDir dir;
  // The file does not exist, so each attempt fails quickly and in the same way, without a server.
  auto spec = spec_for(json::Json{{"dialect", "sqlite"}, {"database", (dir.path() / "none.db").string()}});
  ::testing::internal::CaptureStderr();
  // Two retries with no delay between them. The announcements count retries, not the first
  // attempt, so they run from 1/2 to 2/2.
  auto r = run(connect_with_retry(lane, "r", spec, monitor::RetryPolicy{2, 0}, monitor::NodeEventSource{}, "n"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  // The caller gets the plain connection error; the "Resource unavailable" wording belongs to the
  // log line.
  EXPECT_TRUE(r.error().starts_with("SQLite connection failed: ")) << r.error();
  EXPECT_NE(err.find("[pool] resource 'r': Resource unavailable (SQLite connection failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("Retrying 1/2 in 0s\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Retrying 2/2 in 0s\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Retrying 3/"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::db
