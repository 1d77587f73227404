// Lane transactions without nodes: global transaction ids, the registry, the lane end's
// decision, and the ends of real PostgreSQL branches when their connection dies or the second
// phase of a two-phase commit fails.
#include "engine/tx_registry.h"

#include <postgresql/libpq-fe.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "db/pg_probe.h"
#include "engine_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;

TEST(XaGid, PartsAreSanitizedAndTheWholeStaysUnderTheServersLimit) {
  // The dash, the dot and the space each become "_", and the sanitized parts are joined with "_"
  // behind the "tq_" prefix.
  EXPECT_EQ(make_xa_gid("run-42", "t.1", "pg main"), "tq_run_42_t_1_pg_main");
  // Letters and digits of any script stay; each other character, however long, is one "_".
  EXPECT_EQ(sanitize_gid_part("Zürich²_€'; DROP"), "Zürich²_" "____" "DROP");
  // The three-byte letter and the two-byte digit stay as they are, while the four-byte emoji
  // shrinks to a single "_".
  EXPECT_EQ(sanitize_gid_part("ナ٣\xF0\x9F\x98\x80x"), "ナ٣_x");

  // The two run ids differ only after 150 equal characters, so simply cutting the tail off could
  // make their gids collide.
  const std::string head(150, 'a');
  const std::string one = make_xa_gid(head + "-1", "tx", "pg");
  const std::string two = make_xa_gid(head + "-2", "tx", "pg");
  // Without shortening this would be 3 + 120 + 1 + 2 + 1 + 60 + 6 = 193 bytes, with the two-byte
  // characters at the very end, where a cut by bytes could split one.
  const std::string wide = make_xa_gid(std::string(120, 'r'), "tx", std::string(60, 'x') + "ééé");
  for (const std::string& gid : {one, two, wide}) {
    SCOPED_TRACE(gid);
    EXPECT_LE(gid.size(), kMaxGidBytes);
    EXPECT_TRUE(text::is_valid_utf8(gid));
    // gid[3] is the first character after "tq_", so this demands that at least 100 characters of
    // the run id's head stay readable in the gid.
    EXPECT_TRUE(gid.starts_with("tq_" + std::string(100, gid[3])));
  }
  EXPECT_NE(one, two);  // long ids that share their head still differ
  // Multi-byte characters count by their bytes against the limit, and are never cut in half.
  const std::string multi = make_xa_gid(std::string(90, 'r'), "ééééééééééééééééééééééééééééééééééééééééééééééééééééé", "pg");
  EXPECT_LE(multi.size(), kMaxGidBytes);
  EXPECT_TRUE(text::is_valid_utf8(multi));
}

// The transaction id is a Json value and not a string, so that a test can also pass something of
// the wrong type, such as the number 7.
plan::NodePlan member(std::string id, Json tx) {
  return node(std::move(id), "sink_db", Json::object(), Json{{"props", Json{{"transactionId", std::move(tx)}}}});
}

TEST(TxRegistryBuild, MembersAreCountedByExactIdAndTheLaterPlanWins) {
  // t1 is declared twice. The second declaration replaces the name and the mode of the first, and
  // the members are still counted once, not once per plan.
  std::vector<plan::TransactionPlan> plans{{"t1", "First", "xa", 30, ""},
                                           {"t2", "", "native", 30, ""},
                                           {"t1", "Again", "XA", 30, ""}};
  // Only a and g match t1 exactly. The trailing space keeps b out of that group, d has an empty
  // id, f has a number instead of a string, and e names a transaction that no plan declares.
  std::vector<plan::NodePlan> nodes{member("a", "t1"), member("b", "t1 "), member("c", "t2"), member("d", ""),
                                    member("e", "nowhere"), member("f", 7), member("g", "t1")};
  TxSetup setup = build_tx_registry("run", plans, nodes);
  auto& groups = setup.registry->groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.at("t1").members, 2u);
  EXPECT_EQ(groups.at("t1").mode, "XA");
  EXPECT_FALSE(groups.at("t1").two_phase());  // only lower-case "xa" is two-phase
  EXPECT_EQ(groups.at("t2").members, 1u);
  EXPECT_EQ(setup.index.at("t1").name, "Again");
  ASSERT_EQ(setup.index.at("t1").members.size(), 2u);
  EXPECT_EQ(setup.index.at("t1").members[1].node_id, "g");
  // This set follows the id on the node, declared or not: b and e are in it although they belong
  // to no group, while d (empty) and f (not a string) are left out.
  EXPECT_EQ(setup.member_nodes, (TxMemberNodes{"a", "b", "c", "e", "g"}));
}

class LaneTransactions : public EngineTest {
 protected:
  // No nodes are passed, so the groups start without members and the tests set the counters by
  // hand. The run id "run-1" is what shows up as "tq_run_1_" in the gids further down.
  std::shared_ptr<TxRegistry> registry(std::vector<plan::TransactionPlan> plans) {
    return build_tx_registry("run-1", plans, {}).registry;
  }
  // The registry is shared, not given away: a caller that passes a copy of its pointer can still
  // look at the groups, or finish them again, afterwards.
  std::vector<TxOutcome> finish(std::shared_ptr<TxRegistry> r, LaneEndState state) {
    return run_bounded(rt_, finish_lane_transactions(std::move(r), state));
  }
};

TEST_F(LaneTransactions, TheLaneEndDecidesEachGroupOnceByItsMembersAndTheLane) {
  struct Case {
    const char* name;
    std::uint64_t members, finished;
    bool failed;
    LaneEndState state;
    const char* reason;  // empty: committed
  };
  // The state's first flag means interrupted and its second means failed, as the last two cases
  // show. The fourth case sets both along with a failed member and still expects the member's
  // reason, which fixes the order in which the causes are tested.
  const Case cases[] = {
      {"no member at all", 0, 0, false, {}, ""},
      {"every member finished", 2, 2, false, {}, ""},
      {"a member did not report", 2, 1, false, {}, "a member did not finish"},
      {"a failed member outranks an interrupted lane", 2, 2, true, {true, true}, "a member failed"},
      {"interrupted", 0, 0, false, {true, false}, "the lane was interrupted"},
      // A node outside the group failed: its members saw a normal end of input.
      {"the lane failed elsewhere", 1, 1, false, {false, true}, "the lane failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No branch is ever joined to this group, so the decision can be checked without a database.
    auto r = registry({{"g", "", "native", 30, ""}});
    r->groups().at("g").members = c.members;
    r->groups().at("g").finished = c.finished;
    r->groups().at("g").failed = c.failed;
    ::testing::internal::CaptureStderr();
    std::vector<TxOutcome> outcomes = finish(r, c.state);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].reason, c.reason);
    // An empty reason and a commit go together here; a rollback always has to name its cause.
    EXPECT_EQ(outcomes[0].committed, std::string(c.reason).empty());
    // Committing a group without branches has nothing to do and logs nothing, while a rollback is
    // logged even then.
    if (*c.reason)
      EXPECT_EQ(err, fmt::format("[tx] group 'g': rollback — {} ({}/{} members finished)\n", c.reason, c.finished,
                                 c.members));
    else
      EXPECT_EQ(err, "");
    EXPECT_TRUE(finish(r, c.state).empty());  // decided once
  }
}

TEST_F(LaneTransactions, OutcomesReachEveryMemberUnderTheDisplayName) {
  TxMemberIndex index;
  index["a"] = TxIndexEntry{"Orders", {{"n1", "Load orders"}, {"n2", "Load lines"}}};
  // A name made only of blanks does not count as a display name, so the messages for this group
  // fall back to its id, 'b'.
  index["b"] = TxIndexEntry{" \t", {{"n3", "N3"}}};
  index["c"] = TxIndexEntry{"C", {{"n4", "N4"}}};
  // The four outcomes cover a commit, a decided rollback, a commit that went wrong with two
  // errors, and a group missing from the index.
  std::vector<TxOutcome> outcomes{{"a", "", {}, true},
                                  {"b", "a member failed", {}, false},
                                  {"c", "", {"COMMIT failed on 'pg': gone", "second"}, false},
                                  {"unindexed", "", {"x"}, false}};
  auto failure = report_tx_outcomes(outcomes, index, run_id_, "L");
  ASSERT_TRUE(failure);
  // Only the outcome with errors turns into a failure text, its errors joined by "; ". The plain
  // rollback of b does not, and neither does the error of the group that the index does not know.
  EXPECT_EQ(*failure, "Transaction 'C': NOT committed — COMMIT failed on 'pg': gone; second");
  std::vector<std::string> seen;
  for (const monitor::NodeLog& e : events_of_kind<monitor::NodeLog>())
    seen.push_back(e.node_id + "|" + e.node_label + "|" + e.level + "|" + e.target + "|" + e.message);
  // The level follows the outcome: info for a commit, warn for a decided rollback, error when the
  // commit itself went wrong. A group with two members yields one line for each of them.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "n1|Load orders|info|panel|Transaction 'Orders': committed",
                      "n2|Load lines|info|panel|Transaction 'Orders': committed",
                      "n3|N3|warn|panel|Transaction 'b': rolled back — a member failed",
                      "n4|N4|error|panel|Transaction 'C': NOT committed — COMMIT failed on 'pg': gone; second"}));
}

TEST_F(LaneTransactions, RecordingCountsKnownGroupsOnly) {
  auto r = registry({{"g", "", "", 30, ""}});
  run_bounded(rt_, record_tx_member_outcome(r, "g", true));
  run_bounded(rt_, record_tx_member_outcome(r, "g", false));
  run_bounded(rt_, record_tx_member_outcome(r, "nowhere", false));
  // finished counts reports, not successes: the failed member is included, and the failure is kept
  // in its own flag. The report for the unknown group changes nothing.
  EXPECT_EQ(r->groups().at("g").finished, 2u);
  EXPECT_TRUE(r->groups().at("g").failed);
  // The call is to be refused because the group is undeclared, so no real pool is needed.
  auto joined = run_bounded(rt_, join_pg_transaction(r, "nowhere", "pg", nullptr));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "transaction 'nowhere' not declared in the lane");
}

// A probe on one database of the test server.
struct PgProbe {
  PgProbe(const db::test::DbServer& s, std::string d) : server(s), database(std::move(d)) {}
  // The query does not go through a branch under test, so it sees only what has been committed.
  std::vector<std::string> column(const std::string& sql) { return db::test::pg_column(server, database, sql); }
  db::test::DbServer server;
  std::string database;
};

class PgBranches : public LaneTransactions {
 protected:
  void SetUp() override {
    LaneTransactions::SetUp();
    auto found = db::test::db_server_from_env("VELMORA_PG_");
    const char* second = std::getenv("VELMORA_PG_DATABASE2");
    // GTEST_FAIL returns from SetUp, and GoogleTest then skips the test body but still runs
    // TearDown. At that point databases is still empty, so no table is dropped.
    if (!found || !second) GTEST_FAIL() << "the database test peers are not running: source scripts/test-services.sh start";
    server = *found;
    databases = {server.database, second};
    std::random_device rd;
    // A random name keeps runs that share the server from using each other's table.
    table = "ltx" + std::to_string(rd() % 1000000000);
    for (const std::string& d : databases) PgProbe(server, d).column("CREATE TABLE " + table + " (id INT PRIMARY KEY)");
  }
  void TearDown() override {
    // DROP TABLE needs an exclusive lock and would wait for any open or prepared transaction that
    // has touched the table. Each test therefore has to end or resolve its branches before it
    // returns.
    for (const std::string& d : databases) PgProbe(server, d).column("DROP TABLE IF EXISTS " + table);
    LaneTransactions::TearDown();
  }
  std::shared_ptr<db::PgPool> pool(const std::string& database) {
    db::DbConnectSpec spec;
    spec.dialect = "postgresql";
    spec.connect_timeout = 10;
    // Two groups may hold a transaction on the same pool at once, as 'n' and 'x' do on p1, and
    // each needs a connection of its own.
    spec.max_connections = 2;
    spec.target.dialect = "postgresql";
    spec.target.host = server.host;
    spec.target.port = static_cast<std::uint16_t>(std::stoi(server.port));
    spec.target.database = database;
    spec.target.user = server.user;
    spec.target.password = server.password;
    auto opened = run_bounded(rt_, db::open_db_connection(spec));
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened->postgres();
  }
  TxBranch join(std::shared_ptr<TxRegistry> r, const std::string& tx, const std::string& resource,
                std::shared_ptr<db::PgPool> p) {
    auto joined = run_bounded(rt_, join_pg_transaction(std::move(r), tx, resource, std::move(p)));
    EXPECT_TRUE(joined.ok()) << joined.error();
    // A failed join is recorded as a test failure and gives a null branch.
    return joined.ok() ? *joined : nullptr;
  }
  void insert(TxBranch b, int id) {
    std::function<Result<void>(db::PgClientConnection&)> work = [this, id](db::PgClientConnection& c) {
      return db::pg_run_statement(c, fmt::format("INSERT INTO {} VALUES ({})", table, id));
    };
    // The statement runs on the connection that the branch holds, so the row belongs to its open
    // transaction and stays invisible to other connections until the lane end commits it.
    auto done = run_bounded(rt_, db::run_on_held_pg<void>(std::move(b), std::move(work)));
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // libpq answers this from the connection object without asking the server. The pid has to be
  // read before the backend is killed or the branch is finished.
  int backend_pid(TxBranch b) {
    std::function<Result<int>(db::PgClientConnection&)> work = [](db::PgClientConnection& c) -> Result<int> {
      return PQbackendPID(c.conn);
    };
    return run_bounded(rt_, db::run_on_held_pg<int>(std::move(b), std::move(work))).value();
  }
  void kill_backend(int pid) {
    // Process ids are valid across the whole server, so a probe on the first database can end any
    // backend. The "t" says that the signal was sent, not that the process is already gone.
    EXPECT_EQ(PgProbe(server, server.database).column(fmt::format("SELECT pg_terminate_backend({})", pid)),
              std::vector<std::string>{"t"});
  }
  std::vector<std::string> ids(const std::string& database) {
    return PgProbe(server, database).column("SELECT id FROM " + table + " ORDER BY id");
  }

  db::test::DbServer server;
  std::vector<std::string> databases;
  std::string table;
};

TEST_F(PgBranches, JoinsShareABranchPerResourceAndANativeGroupRefusesASecond) {
  auto r = registry({{"n", "", "native", 30, ""}, {"x", "", "xa", 30, ""}});
  auto p1 = pool(databases[0]);
  auto p2 = pool(databases[1]);
  ::testing::internal::CaptureStderr();
  TxBranch first = join(r, "n", "pg1", p1);
  TxBranch again = join(r, "n", "pg1", p1);
  // A native group ends with one ordinary COMMIT, which cannot cover two connections, so a second
  // resource is turned away at the join and not at the lane end.
  auto refused = run_bounded(rt_, join_pg_transaction(r, "n", "pg2", p2));
  TxBranch x1 = join(r, "x", "pg1", p1);
  TxBranch x2 = join(r, "x", "pg2", p2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The second join with the same resource hands back the very same branch, so both members write
  // in one transaction.
  EXPECT_EQ(first, again);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "transaction 'n' is native but involves multiple resources: use the same resource for all members, or "
            "switch to XA");
  EXPECT_EQ(r->groups().at("n").pg_branches.size(), 1u);  // the refusal left the group as it was
  EXPECT_NE(x1, x2);
  // There is one BEGIN for 'n' in spite of two successful joins, and none for the refused one.
  // Each resource of 'x' gets its own gid, built from run id, group and resource.
  EXPECT_EQ(err,
            "[tx] group 'n': BEGIN (native, resource 'pg1')\n"
            "[xa] group 'x' resource 'pg1': BEGIN — gid='tq_run_1_x_pg1'\n"
            "[xa] group 'x' resource 'pg2': BEGIN — gid='tq_run_1_x_pg2'\n");
  // Rows 1 and 2 go to the same table through two separate transactions, row 3 goes to the second
  // database.
  insert(first, 1);
  insert(x1, 2);
  insert(x2, 3);
  EXPECT_TRUE(ids(databases[0]).empty());  // nothing is visible before the lane end
  r->groups().at("n").members = r->groups().at("x").members = 1;
  r->groups().at("n").finished = r->groups().at("x").finished = 1;
  ::testing::internal::CaptureStderr();
  auto outcomes = finish(r, {});
  const std::string end = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].committed && outcomes[1].committed);
  // Both PREPAREs come before the first COMMIT PREPARED. Until every branch is prepared the group
  // can still be rolled back as a whole; after the first commit it cannot.
  EXPECT_EQ(end,
            "[tx] group 'n': COMMIT (aborted=false, resource 'pg1')\n"
            "[xa] group 'x': PREPARE TRANSACTION 'tq_run_1_x_pg1' (resource 'pg1')\n"
            "[xa] group 'x': PREPARE TRANSACTION 'tq_run_1_x_pg2' (resource 'pg2')\n"
            "[xa] group 'x': COMMIT PREPARED 'tq_run_1_x_pg1' (resource 'pg1')\n"
            "[xa] group 'x': COMMIT PREPARED 'tq_run_1_x_pg2' (resource 'pg2')\n");
  EXPECT_EQ(ids(databases[0]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids(databases[1]), std::vector<std::string>{"3"});
  // A prepared transaction outlives its session and keeps its locks, so a leftover would still be
  // listed here.
  EXPECT_EQ(PgProbe(server, databases[0]).column("SELECT gid FROM pg_prepared_xacts WHERE starts_with(gid, 'tq_run_1_x_')"),
            std::vector<std::string>{});
}

TEST_F(PgBranches, AConnectionKilledMidTransactionCommitsNothingAndIsNotReused) {
  auto r = registry({{"n", "Nightly", "native", 30, ""}});
  auto p1 = pool(databases[0]);
  TxBranch b = join(r, "n", "pg1", p1);
  insert(b, 1);
  kill_backend(backend_pid(b));
  // The member counts as finished, so the group decides to commit and the lost connection shows
  // only when COMMIT is sent.
  r->groups().at("n").members = r->groups().at("n").finished = 1;
  ::testing::internal::CaptureStderr();
  auto outcomes = finish(r, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 1u);
  // The decision to commit is not enough: committed stays false when the COMMIT itself fails.
  EXPECT_FALSE(outcomes[0].committed);
  ASSERT_EQ(outcomes[0].errors.size(), 1u);
  EXPECT_TRUE(outcomes[0].errors[0].starts_with("COMMIT failed on 'pg1': ")) << outcomes[0].errors[0];
  EXPECT_TRUE(err.starts_with("[tx] group 'n': COMMIT FAILED (pg1): ")) << err;
  EXPECT_TRUE(ids(databases[0]).empty());
  // The dead connection was dropped, not handed to the pool's next user.
  b.reset();
  // The branch held the pool's connection and b was the test's own reference to it. A count of 1
  // here would mean that the dead connection had gone back into the pool.
  EXPECT_EQ(p1->idle_connections(), 0u);
  auto fresh = run_bounded(rt_, p1->acquire());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // With nothing idle, acquire has to deliver a working connection that is not inside a
  // transaction.
  EXPECT_TRUE(db::pg_connection_idle(**fresh));
}

TEST_F(PgBranches, ASecondPhaseThatFailsLeavesOnlyTheNamedTransactionInDoubt) {
  // Whatever happens below, the shared server keeps no prepared transaction of this test.
  struct Resolve {
    PgProbe p;
    // The object is declared before the branches, so it is destroyed after them, and it also runs
    // when an assertion leaves the test early. A prepared transaction does not go away with its
    // connection and has to be rolled back by its gid.
    ~Resolve() {
      for (const std::string& gid : p.column("SELECT gid FROM pg_prepared_xacts WHERE starts_with(gid, 'tq_run_1_xd_')"))
        p.column("ROLLBACK PREPARED '" + gid + "'");
    }
  } resolve{PgProbe(server, databases[0])};
  auto r = registry({{"xd", "", "xa", 30, ""}});
  TxBranch b1 = join(r, "xd", "pg1", pool(databases[0]));
  TxBranch b2 = join(r, "xd", "pg2", pool(databases[1]));
  insert(b1, 1);
  insert(b2, 2);
  // The pid is read now because the lane end is about to use this connection and the kill comes in
  // the middle of it.
  const int pid1 = backend_pid(b1);
  r->groups().at("xd").members = r->groups().at("xd").finished = 2;
  // Holding the second branch stops the lane end right after the first branch's PREPARE; the
  // first branch's connection is then lost before COMMIT PREPARED.
  runtime::AsyncMutexGuard held = run_bounded(rt_, b2->lock.lock());
  ::testing::internal::CaptureStderr();
  // The lane end runs in the background, so that this thread can step in between its two phases.
  auto ending = runtime::spawn_on<std::vector<TxOutcome>>(rt_.executor(), finish_lane_transactions(r, {}));
  PgProbe probe(server, databases[0]);
  // Seeing exactly the first gid means that the PREPARE on pg1 is done and the one on pg2 is still
  // waiting for the lock.
  ASSERT_TRUE(velmora::test::eventually(
      [&] { return probe.column("SELECT gid FROM pg_prepared_xacts WHERE starts_with(gid, 'tq_run_1_xd_')") == std::vector<std::string>{"tq_run_1_xd_pg1"}; },
      std::chrono::seconds(10)));
  // The prepared transaction survives the loss of its connection, which is why it ends up in doubt
  // and not rolled back.
  kill_backend(pid1);
  // Now the second branch can be prepared, and the lane end goes on to the commits.
  held.unlock();
  // Polling with a limit makes a hanging lane end fail the test; wait() is called only once the
  // result is there.
  ASSERT_TRUE(velmora::test::eventually([&] { return ending.is_finished(); }, std::chrono::seconds(20)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<TxOutcome> outcomes = ending.wait().value();
  ASSERT_EQ(outcomes.size(), 1u);
  // The commit on pg2 is still carried out after the one on pg1 has failed, so there is a single
  // error. Once both are prepared the decision stands, and stopping would leave a second
  // transaction open.
  ASSERT_EQ(outcomes[0].errors.size(), 1u);
  const std::string& e = outcomes[0].errors[0];
  EXPECT_TRUE(e.starts_with("COMMIT PREPARED 'tq_run_1_xd_pg1' failed on 'pg1': ")) << e;
  EXPECT_TRUE(e.ends_with(" — transaction in doubt, resolve it by hand")) << e;
  EXPECT_NE(err.find("[xa] group 'xd': COMMIT PREPARED 'tq_run_1_xd_pg2' (resource 'pg2')\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" — transaction IN DOUBT on 'pg1', resolve it by hand\n"), std::string::npos) << err;
  // Exactly the transaction the message names waits for an operator; the other committed.
  EXPECT_EQ(probe.column("SELECT gid FROM pg_prepared_xacts WHERE starts_with(gid, 'tq_run_1_xd_')"), std::vector<std::string>{"tq_run_1_xd_pg1"});
  EXPECT_EQ(ids(databases[1]), std::vector<std::string>{"2"});
  // This does what the message asks of an operator. It also frees the table, which TearDown could
  // not drop otherwise.
  EXPECT_EQ(probe.column("ROLLBACK PREPARED 'tq_run_1_xd_pg1'"), std::vector<std::string>{});
  EXPECT_TRUE(ids(databases[0]).empty());
}

TEST_F(PgBranches, AFailedPrepareRollsEveryBranchBack) {
  auto r = registry({{"xp", "", "xa", 30, ""}});
  TxBranch b1 = join(r, "xp", "pg1", pool(databases[0]));
  TxBranch b2 = join(r, "xp", "pg2", pool(databases[1]));
  insert(b1, 1);
  insert(b2, 2);
  // A transaction that touched a temporary table cannot be prepared.
  std::function<Result<void>(db::PgClientConnection&)> temp = [](db::PgClientConnection& c) {
    return db::pg_run_statement(c, "CREATE TEMP TABLE scratch (x INT)");
  };
  // The temporary table is created inside the second branch's own transaction, so the first branch
  // is prepared without trouble and only then does the second PREPARE fail.
  ASSERT_TRUE(run_bounded(rt_, db::run_on_held_pg<void>(b2, temp)).ok());
  r->groups().at("xp").members = r->groups().at("xp").finished = 2;
  ::testing::internal::CaptureStderr();
  auto outcomes = finish(r, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_EQ(outcomes[0].errors.size(), 1u);
  EXPECT_TRUE(outcomes[0].errors[0].starts_with("PREPARE failed on 'pg2': ")) << outcomes[0].errors[0];
  // The two branches need different ways back: pg1 is already prepared and can only be undone by
  // its gid, while pg2 never got that far and takes a plain ROLLBACK.
  EXPECT_NE(err.find("[xa] group 'xp': ROLLBACK PREPARED 'tq_run_1_xp_pg1' (resource 'pg1')\n"
                     "[xa] group 'xp' resource 'pg2': ROLLBACK (not prepared)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(ids(databases[0]).empty());
  EXPECT_TRUE(ids(databases[1]).empty());
  // pg_prepared_xacts lists the transactions of the whole server, so one probe covers both
  // databases.
  EXPECT_EQ(PgProbe(server, databases[0]).column("SELECT gid FROM pg_prepared_xacts WHERE starts_with(gid, 'tq_run_1_xp_')"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::engine::test
