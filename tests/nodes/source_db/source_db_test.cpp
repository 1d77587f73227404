// The source_db node in a lane: rows from SQLite, PostgreSQL and MariaDB, its connection
// events, its parameters, its failures, and no secret in any of them.
#include "nodes/source_db/source_db.h"

#include <chrono>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "base/secrets.h"
#include "db/db_servers.h"
#include "engine/engine_fixture.h"
#include "support/temp_dir.h"

namespace velmora::nodes::source_db {
namespace {

using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using engine::test::sink;
using json::Json;

// Each test builds a small lane around one source node, runs it to its end, and then looks at the
// collected rows, the published events and the returned error. Rows and events stay in place
// between runs of one test, so a test that counts rows after an earlier reading clears the sink
// first.
class SourceDbNode : public engine::test::EngineTest {
 protected:
  // source_db "sd" -> collector "c"; an upstream "up" sends `input_rows` when given.
  Result<engine::SessionNodeStats> run(Json props, Json resource, Json config = Json::object(),
                                       std::optional<Json> input_rows = std::nullopt, bool with_output = true) {
    Json spec{{"props", std::move(props)}, {"resource", std::move(resource)}, {"config", std::move(config)},
              {"resourceId", "db1"}};
    std::vector<plan::NodePlan> nodes{node("sd", "source_db", Json::object(), std::move(spec))};
    std::vector<plan::EdgePlan> edges;
    // The collector is what gives the source a consumer. Leaving it out makes a lane in which no
    // one reads the output.
    if (with_output) {
      nodes.push_back(node("c", "test_collector"));
      edges.push_back(edge("sd", "output", "c", "input"));
    }
    // The upstream node sends the rows that supply parameter values, through the input of the
    // source.
    if (input_rows) {
      nodes.push_back(node("up", "test_rows", {{"rows", *input_rows}}));
      edges.push_back(edge("up", "output", "sd", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // Gives one field of the collected rows as text, in the order they arrived, so that sorting can
  // be checked too.
  std::vector<std::string> collected(std::string_view field) {
    std::vector<std::string> out;
    for (const auto& row : sink().rows_of("c")) out.push_back(engine::test::text_field(row, field));
    return out;
  }
  // The file name is fixed, so a second call in the same test works on the same database and would
  // find the tables of the first.
  std::string sqlite_file(const std::string& sql) {
    std::string path = (dir.path() / "data.db").string();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }
  // Every text a run published, for looking for secrets.
  std::string all_event_text() {
    // Joins the texts of failed nodes, connection errors and node logs, the places where a
    // driver's message could carry a password out.
    std::string all;
    for (const auto& e : events_of_kind<monitor::NodeFailed>()) all += e.error + "\n";
    for (const auto& e : events_of_kind<monitor::ConnectionError>()) all += e.error + "\n";
    for (const auto& e : events_of_kind<monitor::NodeLog>()) all += e.message + "\n";
    return all;
  }
  velmora::test::TempDir dir;
};

TEST_F(SourceDbNode, ReadsATableAndReportsItsConnection) {
  std::string db = sqlite_file("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c');");
  auto r = run(Json{{"table", "t"}, {"orderBy", "id DESC"}, {"limit", 2}}, Json{{"dialect", "sqlite"}, {"database", db}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Of the ids 1, 2 and 3 the descending order with a limit of 2 leaves 3 and 2, whose names are c
  // and b.
  EXPECT_EQ(collected("name"), (std::vector<std::string>{"c", "b"}));
  auto opened = events_of_kind<monitor::ConnectionOpened>();
  // One reading makes one opened and one closed event, and the closed one carries the number of
  // queries run on that connection.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].conn_type, "db_sqlite");
  EXPECT_EQ(opened[0].resource_id, "db1");
  auto closed = events_of_kind<monitor::ConnectionClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].query_count, 1u);
  auto completed = events_of_kind<monitor::NodeCompleted>();
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed[0].stats.rows_out, 2u);
}

TEST_F(SourceDbNode, WithoutAnOutputOpensNothing) {
  // The database path cannot be opened, so a successful run already shows that the node did not
  // try. The missing event confirms it.
  auto r = run(Json{{"table", "t"}}, Json{{"dialect", "sqlite"}, {"database", "/nonexistent/x.db"}}, Json::object(),
               std::nullopt, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(events_of_kind<monitor::ConnectionOpened>().empty());
}

TEST_F(SourceDbNode, BindsTheParameterRowAndChecksTheQuestionMarks) {
  std::string db = sqlite_file("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES (1,'a'),(2,'b');");
  // The compiled SQL with its question mark is what runs. The ${want} form in props is the text as
  // the user wrote it, and binds says which field of the input row fills the mark.
  Json compiled{{"queryCompiled", Json{{"sql", "SELECT name FROM t WHERE id = ?"}, {"binds", Json::array({"want"})}}}};
  auto r = run(Json{{"query", "SELECT name FROM t WHERE id = ${want}"}}, Json{{"dialect", "sqlite"}, {"database", db}},
               compiled, Json::array({Json{{"want", 2}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collected("name"), (std::vector<std::string>{"b"}));

  // The quoted '?' is counted like a real mark, which makes 2 marks against 1 declared name. The
  // node stops with an error that gives both numbers instead of binding a value to the wrong
  // place.
  Json two_marks{{"queryCompiled", Json{{"sql", "SELECT '?' AS q WHERE 1 = ?"}, {"binds", Json::array({"want"})}}}};
  auto bad = run(Json{{"query", "x"}}, Json{{"dialect", "sqlite"}, {"database", db}}, two_marks,
                 Json::array({Json{{"want", 2}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("source_db sd: the query has 2 question marks but 1 declared parameters."),
            std::string::npos)
      << bad.error();
}

TEST_F(SourceDbNode, FailuresNameTheStepAndTheRow) {
  // A missing file has to be an error and not a new empty database, so this run stops at the
  // connection step and no opened event may follow.
  auto missing = run(Json{{"table", "t"}}, Json{{"dialect", "sqlite"}, {"database", (dir.path() / "no.db").string()}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("source_db sd: SQLite connection failed: "), std::string::npos) << missing.error();
  EXPECT_TRUE(events_of_kind<monitor::ConnectionOpened>().empty());

  std::string db = sqlite_file("CREATE TABLE t(id INTEGER);");
  // The sink keeps rows across runs. Clearing it makes the count of 299 below belong to the
  // overflow run alone.
  sink().clear();
  // SQLite fails on the row whose value overflows: the rows before it arrive first.
  auto overflow = run(Json{{"query", "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 300) "
                                     "SELECT CASE WHEN g = 300 THEN abs(-9223372036854775807 - 1) ELSE g END AS v FROM s"}},
                      Json{{"dialect", "sqlite"}, {"database", db}});
  ASSERT_FALSE(overflow.ok());
  // The smallest 64-bit integer has no positive counterpart, so abs fails on it. That value is
  // produced for g = 300, which makes it row 300 and leaves 299 good rows before it.
  EXPECT_NE(overflow.error().find("SQLite row error 300: integer overflow"), std::string::npos) << overflow.error();
  EXPECT_EQ(sink().rows_of("c").size(), 299u);
  auto no_table = run(Json{{"table", "nope"}}, Json{{"dialect", "sqlite"}, {"database", db}});
  ASSERT_FALSE(no_table.ok());
  // The error names row 1 because the reading failed before a first row arrived, even though the
  // fault lies in the statement and not in a row.
  EXPECT_NE(no_table.error().find("SQLite row error 1: no such table: nope"), std::string::npos) << no_table.error();
  EXPECT_EQ(events_of_kind<monitor::ConnectionError>().size(), 2u);  // one per failed reading

  // The ssl value is checked as it is spelled and an unknown one is refused, so a mistyped setting
  // cannot quietly lead to a connection without encryption.
  auto tls = run(Json{{"query", "SELECT 1"}}, Json{{"dialect", "postgresql"}, {"ssl", "TRUE"}});
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().find("unrecognised ssl setting 'TRUE'"), std::string::npos) << tls.error();
}

TEST_F(SourceDbNode, ServerFailuresKeepThePasswordOut) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  // The pairs hold pointers to the two servers, so that one loop can run the same checks on both.
  for (const auto& [server, dialect] : {std::pair{&pg, "postgresql"}, std::pair{&my, "mysql"}}) {
    SCOPED_TRACE(dialect);
    Json resource = db::test::resource_for(*server, dialect);
    // The password is replaced by a wrong one with an unmistakable spelling. The login then fails
    // for certain, and a plain text search shows whether the password got out.
    resource["password"] = "Secret-Pw-99x";
    ::testing::internal::CaptureStderr();
    auto r = run(Json{{"query", "SELECT 1"}}, resource);
    // The capture is ended before the first ASSERT. A failing ASSERT leaves the test at once and
    // would otherwise leave stderr captured for the tests after it.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    // The password could leave by three ways, each searched in turn: the returned error, the
    // process's stderr and the published events.
    EXPECT_EQ(r.error().find("Secret-Pw-99x"), std::string::npos) << r.error();
    EXPECT_EQ(err.find("Secret-Pw-99x"), std::string::npos) << err;
    EXPECT_EQ(all_event_text().find("Secret-Pw-99x"), std::string::npos) << all_event_text();
  }
}

TEST_F(SourceDbNode, ServerReadsTimeOutsAndMidStreamErrors) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  Json pgr = db::test::resource_for(pg, "postgresql");
  Json myr = db::test::resource_for(my, "mysql");
  auto ok = run(Json{{"query", "SELECT g AS id FROM generate_series(1, 2500) g"}}, pgr);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(sink().rows_of("c").size(), 2500u);

  // The server sleeps 3 s against a limit of 1 s, so no row can arrive in time and the time-out
  // has to come from the node's setting.
  auto slow_pg = run(Json{{"query", "SELECT pg_sleep(3)"}, {"queryTimeout", 1}}, pgr);
  ASSERT_FALSE(slow_pg.ok());
  EXPECT_NE(slow_pg.error().find("query timeout: no row within 1 s (Query timeout in the panel)"), std::string::npos)
      << slow_pg.error();
  // The same limit is checked on MySQL, since each server has its own client code and way of
  // waiting.
  auto slow_my = run(Json{{"query", "SELECT SLEEP(3)"}, {"queryTimeout", 1}}, myr);
  ASSERT_FALSE(slow_my.ok());
  EXPECT_NE(slow_my.error().find("query timeout: no row within 1 s"), std::string::npos) << slow_my.error();

  // The 2500 rows of the first reading are still in the sink and would hide how many rows arrive
  // before the error.
  sink().clear();
  // The divisor 2501 - g is 1 for g = 2500 and 0 for g = 2501, so the server fails in the middle
  // of a result that has already begun.
  auto mid = run(Json{{"query", "SELECT 10 / (2501 - g) AS v FROM generate_series(1, 3000) g"}}, pgr);
  ASSERT_FALSE(mid.ok());
  // The 2500 rows before the failing one are delivered, and the error names row 2501.
  EXPECT_NE(mid.error().find("PostgreSQL row error 2501: "), std::string::npos) << mid.error();
  EXPECT_EQ(sink().rows_of("c").size(), 2500u);
  EXPECT_NE(mid.error().find("division by zero"), std::string::npos) << mid.error();

  // A plain reading after the timed-out one shows that the same resource still works for a new
  // run.
  auto my_rows = run(Json{{"query", "SELECT 1 AS a UNION ALL SELECT 2"}}, myr);
  ASSERT_TRUE(my_rows.ok()) << my_rows.error();
}

// The node's time limit ends a read the server has not answered yet (no query time-out set),
// and two nodes of one lane open the same resource at once and each read all of their rows.
TEST_F(SourceDbNode, ATimeLimitEndsAServerReadAndTwoNodesReadOneResourceAtOnce) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  Json pgr = db::test::resource_for(pg, "postgresql");
  // Both halves of the test build their sources here, with the same resource and the same resource
  // id, so that the two nodes below really share one resource.
  auto source = [&](const std::string& id, const std::string& query, Json config) {
    return node(id, "source_db", std::move(config),
                Json{{"props", {{"query", query}}}, {"resource", pgr}, {"config", Json::object()}, {"resourceId", "db1"}});
  };
  // A steady clock is used because it does not jump when the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  // The query sleeps for 60 s and no query time-out is set, so the node's run limit of 1 s is the
  // one thing configured here to stop it early.
  auto limited = run_session(lane("L",
                                  {source("sd", "SELECT pg_sleep(60)", engine::test::advanced({{"maxRunSec", "1"}})),
                                   node("c", "test_collector")},
                                  {edge("sd", "output", "c", "input")}));
  ASSERT_FALSE(limited.ok());
  EXPECT_NE(limited.error().find("timed out after 1 s (Advanced → Max run time)"), std::string::npos)
      << limited.error();
  // The 20 s lie far below the 60 s of the query, which proves that the read was broken off, and
  // far enough above 1 s to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  sink().clear();
  const std::string series = "SELECT g AS id FROM generate_series(1, 2500) g";
  // The lane has two separate branches, each with its own collector, so rows that went to the
  // wrong node would show up in the counts.
  auto both = run_session(lane("L",
                               {source("a", series, Json::object()), source("b", series, Json::object()),
                                node("ca", "test_collector"), node("cb", "test_collector")},
                               {edge("a", "output", "ca", "input"), edge("b", "output", "cb", "input")}));
  ASSERT_TRUE(both.ok()) << both.error();
  // Each collector must hold the full 2500 rows. If the nodes shared one result, the rows would be
  // divided between them.
  EXPECT_EQ(sink().rows_of("ca").size(), 2500u);
  EXPECT_EQ(sink().rows_of("cb").size(), 2500u);
}

// PostgreSQL through its ODBC driver, as scripts/test-services.sh registers it; the driver
// reads the result in portions (UseDeclareFetch) so that an error can come mid-stream.
Json odbc_resource(const db::test::DbServer& pg, const std::string& password) {
  // The variable may be unset, and building a std::string from a null pointer is undefined, so an
  // empty name is used in that case.
  const char* driver = std::getenv("VELMORA_ODBC_PG_DRIVER");
  // The user and password are passed beside the connection string and not inside it. Fetch=100
  // makes the driver read 100 rows at a time.
  return Json{{"dialect", "odbc"},
              {"connectionString", "Driver={" + std::string(driver ? driver : "") + "};Server=" + pg.host +
                                       ";Port=" + pg.port + ";Database=" + pg.database + ";UseDeclareFetch=1;Fetch=100"},
              {"user", pg.user},
              {"password", password}};
}

TEST_F(SourceDbNode, OdbcReadsFailuresNameTheRowAndKeepThePasswordOut) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  // A missing driver setup makes the test fail rather than pass unseen, and the message says how
  // to set it up.
  if (!std::getenv("VELMORA_ODBC_PG_DRIVER"))
    GTEST_FAIL() << "the ODBC drivers are not set up: source scripts/test-services.sh start";
  // The cast gives the parameter a type, which the server could not tell from a bare question mark
  // in the select list.
  const std::string sql = "SELECT g AS id, CAST(? AS text) AS tag FROM generate_series(1, 2500) g";
  Json compiled{{"queryCompiled", Json{{"sql", sql}, {"binds", Json::array({"want"})}}}};
  auto ok = run(Json{{"query", sql}}, odbc_resource(pg, pg.password), compiled, Json::array({Json{{"want", "w"}}}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(sink().rows_of("c").size(), 2500u);
  // Rows count from 0 here, so index 2499 is the last of the 2500 and must carry id 2500. With
  // portions of 100 rows this also shows that no portion was lost or read twice.
  EXPECT_EQ(engine::test::text_field(sink().rows_of("c")[2499], "id"), "2500");
  EXPECT_EQ(engine::test::text_field(sink().rows_of("c")[0], "tag"), "w");
  auto opened = events_of_kind<monitor::ConnectionOpened>();
  ASSERT_FALSE(opened.empty());
  // Looks at the newest opened event, which belongs to the run just made.
  EXPECT_EQ(opened.back().conn_type, "db_odbc");

  sink().clear();
  auto mid = run(Json{{"query", "SELECT 10 / (2501 - g) AS v FROM generate_series(1, 3000) g"}},
                 odbc_resource(pg, pg.password));
  ASSERT_FALSE(mid.ok());
  // The number of rows that arrive before the error is not fixed here, since the driver reads in
  // portions. What must hold is the relation: the error names the row after the last delivered
  // one, so 2500 delivered rows would give row 2501.
  const std::size_t delivered = sink().rows_of("c").size();
  EXPECT_NE(mid.error().find("ODBC fetch: ODBC emitted an error calling 'SQLFetch':"), std::string::npos)
      << mid.error();
  EXPECT_TRUE(mid.error().ends_with(fmt::format(" (row {})", delivered + 1))) << mid.error();

  auto syntax = run(Json{{"query", "SELEC 1"}}, odbc_resource(pg, pg.password));
  ASSERT_FALSE(syntax.ok());
  // The misspelt SELECT is refused when the statement is executed, not while fetching. State 42601
  // is PostgreSQL's code for a syntax error, passed on by the driver.
  EXPECT_NE(syntax.error().find("ODBC query failed: ODBC emitted an error calling 'SQLExecDirect':\nState: 42601"),
            std::string::npos)
      << syntax.error();
  // No row had arrived yet, so the failure is counted as row 1.
  EXPECT_TRUE(syntax.error().ends_with(" (row 1)")) << syntax.error();

  ::testing::internal::CaptureStderr();
  // The connection data are right except for the password, so the refusal comes from the login and
  // its message is the one that might repeat what was sent.
  auto refused = run(Json{{"query", "SELECT 1"}}, odbc_resource(pg, "Secret-Pw-99x"));
  // As with the other servers, the capture ends before an ASSERT can leave the test.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("ODBC connection failed: "), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("Secret-Pw-99x"), std::string::npos) << refused.error();
  EXPECT_EQ(err.find("Secret-Pw-99x"), std::string::npos) << err;
  EXPECT_EQ(all_event_text().find("Secret-Pw-99x"), std::string::npos) << all_event_text();
}

}  // namespace
}  // namespace velmora::nodes::source_db
