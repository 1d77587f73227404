// sink_db on an ODBC resource (the PostgreSQL driver): the table prepared by probing it,
// lane-transaction members whose rows are kept only when the whole lane succeeds, and
// master-detail pass-through as such a member.
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pg_probe.h"
#include "engine/engine_fixture.h"

namespace velmora::nodes::sink_db {
namespace {

using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using json::Json;

// Each test works on tables of its own. sink() describes a sink node for one of them, run_lane()
// feeds one generator into the given sinks, and sql() and rows() read the outcome from the server
// without going through the node being tested.
class SinkDbOdbc : public engine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = db::test::db_server_from_env("VELMORA_PG_");
    const char* driver = std::getenv("VELMORA_ODBC_PG_DRIVER");
    // Missing settings fail the test rather than skip it, so a machine without the driver cannot
    // report a pass. ODBCSYSINI is only checked for presence here, as the driver manager reads it
    // by itself.
    if (!found || !driver || !std::getenv("ODBCSYSINI"))
      GTEST_FAIL() << "the database test peers or ODBC drivers are not set up: source scripts/test-services.sh start";
    server = *found;
    odbc_driver = driver;
    std::random_device rd;
    // The random number keeps runs that share a database apart. At most nine digits follow the
    // letters, so the name needs no quoting in SQL.
    table = "sdo" + std::to_string(rd() % 1000000000);
  }
  void TearDown() override {
    // Tests create different subsets of these four names, hence IF EXISTS. It also lets a loop
    // call TearDown between its passes although the framework calls it again at the end.
    for (const std::string& t : {table, table + "_b", table + "_m", table + "_d"}) sql("DROP TABLE IF EXISTS " + t);
    EngineTest::TearDown();
  }
  std::vector<std::string> sql(const std::string& text) { return db::test::pg_column(server, server.database, text); }
  // The table name and the flush interval are set whatever the caller passes, while batchSize and
  // sinkColumns are defaults that the caller's props override.
  plan::NodePlan sink(const std::string& id, Json props, const std::string& suffix = "") {
    props["table"] = table + suffix;
    props["flushIntervalMs"] = 0;
    if (!props.contains("batchSize")) props["batchSize"] = 1000;
    // The default mapping marks n as primary key, so a table the node creates from it rejects a
    // repeated n. The skip case below depends on that.
    if (!props.contains("sinkColumns"))
      props["sinkColumns"] =
          Json::array({Json{{"dbColumn", "n"}, {"dbType", "INT"}, {"isPk", true}, {"sourceField", "n"}}});
    // Braces around the driver name and the password keep a space or semicolon inside them from
    // ending the value.
    Json resource{{"dialect", "odbc"},
                  {"connectionString", "Driver={" + odbc_driver + "};Server=" + server.host + ";Port=" + server.port +
                                           ";Database=" + server.database + ";UID=" + server.user + ";PWD={" +
                                           server.password + "};"}};
    Json spec{{"props", std::move(props)}, {"resource", std::move(resource)}, {"resourceId", "odbc1"}};
    plan::NodePlan n = node(id, "sink_db", Json::object(), std::move(spec));
    n.label = "Load " + id;
    return n;
  }
  Result<engine::SessionNodeStats> run_lane(Json upstream, std::vector<plan::NodePlan> sinks, bool in_transaction) {
    std::vector<plan::NodePlan> nodes{node("up", "test_generator", std::move(upstream))};
    std::vector<plan::EdgePlan> edges;
    for (plan::NodePlan& s : sinks) {
      // The edge reads the node id before the next line moves the plan away.
      edges.push_back(edge("up", "output", s.node_id, "input"));
      nodes.push_back(std::move(s));
    }
    plan::LanePlan l = lane("L", std::move(nodes), std::move(edges));
    // The id "t" is what a sink names in its transactionId prop to become a member of this
    // transaction.
    if (in_transaction) l.transactions.push_back(plan::TransactionPlan{"t", "Load", "native", 30, ""});
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    // Reading the captured text also ends the capture, so it happens before returning, whether the
    // run succeeded or not.
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // The count comes back as text. No result at all gives "", which cannot be mistaken for the "0"
  // of an empty table.
  std::string rows(const std::string& suffix = "") {
    auto c = sql("SELECT count(*) FROM " + table + suffix);
    return c.empty() ? "" : c[0];
  }

  db::test::DbServer server;
  std::string odbc_driver;
  std::string table;
  std::string err;
};

TEST_F(SinkDbOdbc, TheTableIsProbedThenCreatedOrDropped) {
  auto first = run_lane(Json{{"rows", 30}}, {sink("sd", Json{{"createIfNotExists", true}})}, false);
  ASSERT_TRUE(first.ok()) << first.error() << err;
  EXPECT_EQ(rows(), "30");
  // Present: createIfNotExists leaves it alone (the duplicates are skipped), dropAndCreate starts afresh.
  auto again = run_lane(Json{{"rows", 40}}, {sink("sd", Json{{"createIfNotExists", true}, {"onConstraintError", "skip"}})},
                        false);
  ASSERT_TRUE(again.ok()) << again.error() << err;
  // The generator numbers its rows from 1, so 1 to 30 collide with the first run and only 31 to 40
  // are added: 30 + 10 = 40.
  EXPECT_EQ(rows(), "40");
  auto fresh = run_lane(Json{{"rows", 5}}, {sink("sd", Json{{"dropAndCreate", true}})}, false);
  ASSERT_TRUE(fresh.ok()) << fresh.error() << err;
  EXPECT_EQ(rows(), "5");
}

TEST_F(SinkDbOdbc, MembersShareOneHeldConnectionAndEndWithTheLane) {
  // With `fail` the whole lane must leave the old data; without it both members' work must stay.
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    sql("CREATE TABLE " + table + " (n INT PRIMARY KEY)");
    // This old row lies outside the generated range of 1 to 1500, so min(n) tells restored data
    // from new data.
    sql("INSERT INTO " + table + " VALUES (99999)");
    Json upstream{{"rows", 1500}};
    if (fail) upstream["fail"] = "boom";
    // One member empties its table inside the transaction; the other creates its own table
    // outside it, then trims what it wrote with its Post-SQL inside it.
    auto r = run_lane(upstream,
                      {sink("sd1", Json{{"transactionId", "t"}, {"mode", "truncate_insert"}}),
                       sink("sd2",
                            Json{{"transactionId", "t"},
                                 {"createIfNotExists", true},
                                 {"postSql", "DELETE FROM " + table + "_b WHERE n > 1000"}},
                            "_b")},
                      true);
    EXPECT_EQ(r.ok(), !fail) << (r.ok() ? "" : r.error()) << err;
    const std::string begin = "[tx] group 't': BEGIN (native ODBC, resource 'odbc1')\n";
    EXPECT_NE(err.find(begin), std::string::npos) << err;
    // The same first and last position means one BEGIN for two members, which shows the shared
    // connection. The check above is needed first, since two failed searches would compare equal
    // as well.
    EXPECT_EQ(err.find(begin), err.rfind(begin));
    EXPECT_EQ(sql("SELECT min(n) FROM " + table), std::vector<std::string>{fail ? "99999" : "1"});
    // After a failure the emptied table has its single old row back. After a success 1500 rows,
    // not 1501, prove that the old row was removed.
    EXPECT_EQ(rows(), fail ? "1" : "1500");
    // The count "0" after a failure shows that the table still exists, because it was created
    // outside the transaction, while its rows were rolled back.
    EXPECT_EQ(rows("_b"), fail ? "0" : "1000");
    // The next pass creates the same table names again, so they must be dropped here.
    TearDown();
    mark_ = engine::test::bus_mark();
  }
}

// Generic ODBC cannot read back a key the database generates, so the masters carry their own
// ids: the map, the lookup on the held connection and the single-row writes are what is shown.
TEST_F(SinkDbOdbc, MasterDetailMembersPassKeysOnAndAFailedMasterLeavesNothing) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    // The existing master (id 50, code 3) is there to be found by lookup, and the UNIQUE name is
    // what makes the second chunk fail.
    sql(fmt::format("CREATE TABLE {0}_m (id BIGINT PRIMARY KEY, code INT, name TEXT UNIQUE);"
                    "CREATE TABLE {0}_d (master_id BIGINT, item TEXT);"
                    "INSERT INTO {0}_m VALUES (50, 3, 'old')",
                    table));
    // 7 again comes from the map, 3 is found in the table; with `fail` the second chunk's new
    // master collides with the existing name.
    Json input = Json::array({Json{{"id", 60}, {"code", 7}, {"name", "a"}, {"item", "i1"}},
                             Json{{"id", 61}, {"code", 8}, {"name", "b"}, {"item", "i2"}},
                             Json{{"id", 62}, {"code", 7}, {"name", "a"}, {"item", "i3"}},
                             Json{{"id", 63}, {"code", fail ? 9 : 3}, {"name", fail ? "old" : "c"}, {"item", "i4"}}});
    // Masters are matched on code, the hash key, and not on the id each row carries.
    Json master_cols = Json::array({Json{{"dbColumn", "id"}}, Json{{"dbColumn", "code"}, {"isHashKey", true}},
                                    Json{{"dbColumn", "name"}}});
    Json detail_cols =
        Json::array({Json{{"dbColumn", "master_id"}, {"sourceField", "__generated_id"}}, Json{{"dbColumn", "item"}}});
    // Here the sinks form a chain, with the detail fed by the master's output, so run_lane() and
    // its fan-out do not fit. A batch size of 2 splits the four rows into codes 7, 8 and then 7, 3
    // (or 7, 9 with `fail`).
    plan::LanePlan l = lane("L",
                            {node("up", "test_rows", {{"rows", input}}),
                             sink("md",
                                  Json{{"transactionId", "t"},
                                       {"passthroughMasterDetail", true},
                                       {"sinkColumns", master_cols},
                                       {"batchSize", 2}},
                                  "_m"),
                             sink("dd", Json{{"transactionId", "t"}, {"sinkColumns", detail_cols}}, "_d")},
                            {edge("up", "output", "md", "input"), edge("md", "output", "dd", "input")});
    l.transactions.push_back(plan::TransactionPlan{"t", "Load", "native", 30, ""});
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    err = ::testing::internal::GetCapturedStderr();
    const auto details = [&] {
      return sql(fmt::format("SELECT item || '|' || master_id FROM {}_d ORDER BY item", table));
    };
    if (!fail) {
      ASSERT_TRUE(r.ok()) << r.error() << err;
      // Row i3 brings id 62 but gets 60, the id stored for code 7 in the first chunk. Row i4
      // brings 63 but gets 50 from the table. Only 60 and 61 are new, making three masters with
      // the old one.
      EXPECT_EQ(details(), (std::vector<std::string>{"i1|60", "i2|61", "i3|60", "i4|50"}));
      EXPECT_EQ(rows("_m"), "3");
      auto md = node_events<monitor::NodeCompleted>("md");
      ASSERT_EQ(md.size(), 1u);
      // The figure equals the two masters inserted, although four rows reached the detail sink.
      EXPECT_EQ(md[0].stats.rows_out, 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(err.find("[tx] master-detail md failed (ODBC)\n"), std::string::npos) << err;
      // The first chunk had been written without error, yet neither its masters nor any details
      // remain: the rollback covers both tables and all chunks.
      EXPECT_EQ(details(), std::vector<std::string>{});
      EXPECT_EQ(rows("_m"), "1");
    }
    TearDown();
    mark_ = engine::test::bus_mark();
  }
}

}  // namespace
}  // namespace velmora::nodes::sink_db
