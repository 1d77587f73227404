// sink_db nodes as members of a lane transaction on PostgreSQL: nothing they write is kept
// unless the whole lane succeeds, on one database or two.
#include <random>

#include <gtest/gtest.h>

#include "db/pg_probe.h"
#include "engine/engine_fixture.h"

namespace velmora::nodes::sink_db {
namespace {

using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using json::Json;

using db::test::pg_column;

// Both tables are created in both databases, so a row written to the wrong database can be counted
// instead of only causing an error. A test calls create_tables, then run_lane, and then compares
// what the tables, err and the monitor events say about the same run.
class SinkDbMember : public engine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = db::test::db_server_from_env("VELMORA_PG_");
    const char* second = std::getenv("VELMORA_PG_DATABASE2");
    // GTEST_FAIL returns from SetUp, so neither the missing server nor the null second name is
    // used below, and databases and tables stay empty.
    if (!found || !second) GTEST_FAIL() << "the database test peers are not running: source scripts/test-services.sh start";
    server = *found;
    databases = {server.database, second};
    std::random_device rd;
    // The random number, at most nine digits, keeps apart the table names of runs that share the
    // servers, as in sdm123_a and sdm123_b.
    const std::string base = "sdm" + std::to_string(rd() % 1000000000);
    tables = {base + "_a", base + "_b"};
  }
  // Drops with IF EXISTS because the loops in the tests call this between their cases and the test
  // framework calls it once more at the end, when the tables are already gone. After a SetUp that
  // stopped early, databases is empty and nothing is dropped.
  void TearDown() override {
    for (const std::string& d : databases)
      for (const std::string& t : tables) pg_column(server, d, "DROP TABLE IF EXISTS " + t);
    EngineTest::TearDown();
  }
  void create_tables(const std::string& extra = "") {
    for (const std::string& d : databases)
      for (const std::string& t : tables) pg_column(server, d, "CREATE TABLE " + t + " (n INT PRIMARY KEY" + extra + ")");
  }
  Json resource(int database) {
    Json r = db::test::resource_for(server, "postgresql");
    r["database"] = databases[database];
    return r;
  }
  // A member writing the generator's "n" into its table, on database 0 or 1.
  plan::NodePlan member(const std::string& id, std::size_t table, int database, Json props = Json::object()) {
    props["table"] = tables[table];
    props["transactionId"] = "t";
    props["flushIntervalMs"] = 0;
    // With the default of 1000, 2500 rows are cut into chunks of 1000, 1000 and 500. A caller's
    // own batchSize is kept, while the three settings above replace whatever the caller gave.
    if (!props.contains("batchSize")) props["batchSize"] = 1000;
    props["sinkColumns"] = Json::array({Json{{"dbColumn", "n"}, {"dbType", "INT"}, {"isPk", true}, {"sourceField", "n"}}});
    // The resource id follows the database, so two members share a resource only when they are on
    // the same database. Members on 0 and 1 give a group with pg1 and pg2.
    Json spec{{"props", std::move(props)}, {"resource", resource(database)}, {"resourceId", database ? "pg2" : "pg1"}};
    plan::NodePlan n = node(id, "sink_db", Json::object(), std::move(spec));
    n.label = "Load " + id;
    return n;
  }
  // Feeds the members and the other nodes from the one output of up, so each member gets all the
  // rows and not a share of them. What the run wrote to stderr is left in err for err_has.
  Result<engine::SessionNodeStats> run_lane(std::string mode, Json upstream, std::vector<plan::NodePlan> members,
                                            std::vector<plan::NodePlan> others = {}) {
    std::vector<plan::NodePlan> nodes{node("up", "test_generator", std::move(upstream))};
    std::vector<plan::EdgePlan> edges;
    for (plan::NodePlan& m : members) {
      edges.push_back(edge("up", "output", m.node_id, "input"));
      nodes.push_back(std::move(m));
    }
    for (plan::NodePlan& o : others) {
      edges.push_back(edge("up", "output", o.node_id, "input"));
      nodes.push_back(std::move(o));
    }
    plan::LanePlan l = lane("L", std::move(nodes), std::move(edges));
    // The id t must match the transactionId that member sets, while Load is the name shown in the
    // transaction's log messages.
    l.transactions.push_back(plan::TransactionPlan{"t", "Load", std::move(mode), 30, ""});
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    // The capture ends before the caller's assertions run, so that their failure messages can
    // print err and the next run can start a capture of its own.
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // A query without a result gives an empty string, which equals neither "0" nor another count, so
  // a missing answer cannot pass for an empty table.
  std::string count(std::size_t table, int database) {
    auto c = pg_column(server, databases[database], "SELECT count(*) FROM " + tables[table]);
    return c.empty() ? "" : c[0];
  }
  // Keeps the order of the events, so the comparisons in the tests also pin down which member
  // reports first.
  std::vector<std::string> tx_logs() {
    std::vector<std::string> out;
    for (const monitor::NodeLog& e : events_of_kind<monitor::NodeLog>())
      if (e.message.starts_with("Transaction ")) out.push_back(e.node_id + "|" + e.node_label + "|" + e.level + "|" + e.message);
    return out;
  }
  bool err_has(const std::string& text) const { return err.find(text) != std::string::npos; }

  db::test::DbServer server;
  std::vector<std::string> databases;
  std::vector<std::string> tables;
  std::string err;
};

TEST_F(SinkDbMember, ASuccessfulLaneCommitsEveryMemberOnce) {
  // The doubled semicolon leaves an empty statement in preSql, which must not fail the lane.
  Json ddl{{"createIfNotExists", true}, {"preSql", "SELECT 1;;"}, {"postSql", "SELECT 2"}};
  auto r = run_lane("native", Json{{"rows", 2500}}, {member("sd1", 0, 0, ddl), member("sd2", 1, 0, ddl)});
  ASSERT_TRUE(r.ok()) << r.error() << err;
  EXPECT_EQ(count(0, 0), "2500");
  EXPECT_EQ(count(1, 0), "2500");
  const std::string begin = "[tx] group 't': BEGIN (native, resource 'pg1')\n";
  EXPECT_TRUE(err_has(begin)) << err;
  EXPECT_EQ(err.find(begin), err.rfind(begin));  // the second member shares the held connection
  EXPECT_TRUE(err_has("[tx][ddl] CREATE TABLE " + tables[0] + "\n")) << err;
  EXPECT_TRUE(err_has("[tx] group 't': COMMIT (aborted=false, resource 'pg1')\n")) << err;
  EXPECT_TRUE(err_has("[pool] lane: resource 'pg1' closed\n")) << err;
  EXPECT_EQ(tx_logs(), (std::vector<std::string>{"sd1|Load sd1|info|Transaction 'Load': committed",
                                                 "sd2|Load sd2|info|Transaction 'Load': committed"}));
  for (const auto& c : events_of_kind<monitor::NodeCompleted>()) {
    EXPECT_EQ(c.stats.rows_in, 2500u);
    EXPECT_EQ(c.stats.rows_out, 2500u);
  }
  auto closed = events_of_kind<monitor::ConnectionClosed>();
  // There is one closed event per member, although both wrote through one held connection. The
  // three queries are the chunks of 1000, 1000 and 500 rows; the DDL, preSql and postSql do not
  // add to them.
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].query_count, 3u);
}

// The result of the lane and the fate of the transaction are checked separately: the tables stay
// empty in each case, even after a deliberate stop, where the lane itself ends as ok.
TEST_F(SinkDbMember, AFailureAnywhereInTheLaneLeavesNoRow) {
  struct Case {
    const char* name;
    Json upstream;
    Json second_props;
    int second_database;
    std::vector<plan::NodePlan> others;
    bool lane_ok;
    const char* reason;
  };
  // Only the constraint case sets batchSize, and to the value member would use anyway, so the loop
  // can take its presence as the sign to add the CHECK. The refused 1500 lies in the chunk 1001 to
  // 2000, so sd2 has already written 1 to 1000 and has something to undo.
  const Case cases[] = {
      {"an upstream node fails before any row", Json{{"rows", 0}, {"fail", "boom"}}, Json::object(), 0, {}, false,
       "the lane failed"},
      // The members see a normal end of input and would otherwise commit what they received.
      {"an upstream node fails after its rows", Json{{"rows", 2500}, {"fail", "boom"}}, Json::object(), 0, {}, false,
       "the lane failed"},
      {"a member's second chunk breaks a constraint", Json{{"rows", 2500}}, Json{{"batchSize", 1000}}, 0, {}, false,
       "a member failed"},
      {"a member fails on its settings", Json{{"rows", 10}}, Json{{"mode", "update"}}, 0, {}, false, "a member failed"},
      {"a native group spans two resources", Json{{"rows", 10}}, Json::object(), 1, {}, false, "a member failed"},
      {"another node fails once the writes are done", Json{{"rows", 2500}}, Json::object(), 0,
       {node("late", "test_failer", Json{{"wait_for", "sd2"}, {"message", "late"}})}, false, "the lane failed"},
      {"the lane is aborted", Json{{"rows", 2500}}, Json::object(), 0,
       {node("ab", "test_aborter", Json{{"reason", "operator"}})}, false, "the lane was interrupted"},
      {"a deliberate stop", Json{{"rows", 2500}}, Json::object(), 0,
       {node("ab", "test_aborter", Json{{"reason", "stop deliberato: enough"}})}, true, "the lane was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_tables();
    // The second table refuses 1500, in the chunk after the first.
    if (c.second_props.contains("batchSize"))
      pg_column(server, databases[0], "ALTER TABLE " + tables[1] + " ADD CHECK (n <> 1500)");
    auto r = run_lane("native", c.upstream, {member("sd1", 0, 0), member("sd2", 1, c.second_database, c.second_props)},
                      c.others);
    EXPECT_EQ(r.ok(), c.lane_ok) << (r.ok() ? "" : r.error()) << err;
    EXPECT_EQ(count(0, 0), "0");
    EXPECT_EQ(count(1, 0), "0");
    // Table 1 is counted on the second database too, since that is where sd2 points in the case
    // with two resources.
    EXPECT_EQ(count(1, 1), "0");
    // The text stops at the opening bracket, so the detail printed after the reason is left open.
    EXPECT_TRUE(err_has(fmt::format("[tx] group 't': rollback — {} (", c.reason))) << err;
    const std::string log = fmt::format("Transaction 'Load': rolled back — {}", c.reason);
    // Both members report the rollback with the same reason, including a member that had no
    // failure itself.
    EXPECT_EQ(tx_logs(), (std::vector<std::string>{"sd1|Load sd1|warn|" + log, "sd2|Load sd2|warn|" + log}));
    // The next case creates the same tables again, which would fail if they were still there.
    TearDown();
    // Without a new mark, tx_logs would also return the messages of the cases before.
    mark_ = engine::test::bus_mark();
  }
}

TEST_F(SinkDbMember, TwoPhaseAcrossTwoDatabases) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    create_tables();
    Json upstream{{"rows", 1200}};
    if (fail) upstream["fail"] = "boom";
    // The members sit on two resources, which the native mode refuses in the test above and xa
    // accepts.
    auto r = run_lane("xa", upstream, {member("sd1", 0, 0), member("sd2", 1, 1)});
    EXPECT_EQ(r.ok(), !fail) << err;
    EXPECT_EQ(count(0, 0), fail ? "0" : "1200");
    EXPECT_EQ(count(1, 1), fail ? "0" : "1200");
    // The gid ends in the transaction id and the resource id, so appending 1 or 2 gives the part
    // of pg1 or pg2.
    const std::string gid = "tq_" + run_id_ + "_t_pg";
    EXPECT_TRUE(err_has("[xa] group 't' resource 'pg2': BEGIN — gid='" + gid + "2'\n")) << err;
    if (fail) {
      // Both lines are searched as one string, so the rollbacks must follow each other directly,
      // pg1 first.
      EXPECT_TRUE(err_has("[xa] group 't' resource 'pg1': ROLLBACK\n[xa] group 't' resource 'pg2': ROLLBACK\n")) << err;
    } else {
      EXPECT_TRUE(err_has("[xa] group 't': PREPARE TRANSACTION '" + gid + "1' (resource 'pg1')\n")) << err;
      EXPECT_TRUE(err_has("[xa] group 't': COMMIT PREPARED '" + gid + "2' (resource 'pg2')\n")) << err;
    }
    // pg_prepared_xacts lists the prepared transactions of the whole server, so one query covers
    // both databases. One left behind would keep its locks after its connection closed and block
    // the DROP TABLE in TearDown.
    EXPECT_EQ(pg_column(server, databases[0], "SELECT gid FROM pg_prepared_xacts WHERE starts_with(gid, '" + gid + "')"),
              std::vector<std::string>{});
    TearDown();
    mark_ = engine::test::bus_mark();
  }
}

TEST_F(SinkDbMember, PreparationAndSkippedRowsStayInsideTheTransaction) {
  create_tables();
  // This row is there to be lost: it goes with the old table, so finding 999 later would mean that
  // the preparation had not run.
  pg_column(server, databases[0], "INSERT INTO " + tables[0] + " VALUES (999)");
  // The duplicate 3 is skipped on its savepoint and the rest goes on in the same transaction.
  Json props{{"dropAndCreate", true}, {"mode", "truncate_insert"}, {"onConstraintError", "skip"},
             {"postSql", "INSERT INTO " + tables[1] + " SELECT count(*) FROM " + tables[0]}};
  plan::NodePlan up = node("up", "test_rows", Json{{"rows", Json::array({Json{{"n", 1}}, Json{{"n", 3}}, Json{{"n", 3}}, Json{{"n", 4}}})}});
  plan::NodePlan sd = member("sd", 0, 0, props);
  plan::LanePlan l = lane("L", {up, sd}, {edge("up", "output", "sd", "input")});
  // A blank name makes the log fall back on the id, hence Transaction 't' in the last check.
  l.transactions.push_back(plan::TransactionPlan{"t", " ", "native", 30, ""});
  ::testing::internal::CaptureStderr();
  auto r = run_session(std::move(l));
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error() << err;
  EXPECT_TRUE(err_has("[tx][ddl] DROP TABLE IF EXISTS " + tables[0] + " CASCADE\n[tx][ddl] CREATE TABLE " + tables[0] +
                      "\n"))
      << err;
  EXPECT_EQ(pg_column(server, databases[0], "SELECT n FROM " + tables[0] + " ORDER BY n"),
            (std::vector<std::string>{"1", "3", "4"}));
  // postSql ran after the rows were written: it counted 1, 3 and 4, and not the skipped duplicate.
  EXPECT_EQ(pg_column(server, databases[0], "SELECT n FROM " + tables[1]), std::vector<std::string>{"3"});
  EXPECT_EQ(events_of_kind<monitor::NodeCompleted>().at(0).stats.rows_out, 3u);
  EXPECT_EQ(tx_logs(), std::vector<std::string>{"sd|Load sd|info|Transaction 't': committed"});
}

}  // namespace
}  // namespace velmora::nodes::sink_db
