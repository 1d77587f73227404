// Master-detail pass-through as a member of a lane transaction on PostgreSQL: masters and
// details commit together, a chunk that fails is rolled back to its savepoint and none of its
// rows go on, and nothing stays after a failed lane.
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pg_probe.h"
#include "engine/engine_fixture.h"

namespace velmora::nodes::sink_db {
namespace {

using db::test::pg_column;
using json::Json;

class MasterDetailMember : public engine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = db::test::db_server_from_env("VELMORA_PG_");
    if (!found) GTEST_FAIL() << "the database test peers are not running: source scripts/test-services.sh start";
    server = *found;
    std::random_device rd;
    const std::string base = "mdx" + std::to_string(rd() % 1000000000);
    masters = base + "_m";
    details = base + "_d";
    pg_column(server, server.database,
              fmt::format("CREATE TABLE {0} (id BIGSERIAL PRIMARY KEY, code INT, name TEXT UNIQUE);"
                          "CREATE TABLE {1} (master_id BIGINT, item TEXT);"
                          "INSERT INTO {0} (id, code, name) VALUES (50, 3, 'old'), (51, 99, 'dup');"
                          "SELECT setval(pg_get_serial_sequence('{0}', 'id'), 51)",
                          masters, details));
  }
  void TearDown() override {
    pg_column(server, server.database, fmt::format("DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {}", masters, details));
    EngineTest::TearDown();
  }
  plan::NodePlan sink(const std::string& id, Json props) {
    props["transactionId"] = "t";
    props["flushIntervalMs"] = 0;
    Json spec{{"props", std::move(props)}, {"resource", db::test::resource_for(server, "postgresql")},
              {"resourceId", "pg1"}};
    return engine::test::node(id, "sink_db", Json::object(), std::move(spec));
  }
  // Rows (code, name, item) -> master "md" (hash key code, chunks of 2) -> detail "dd", both
  // members of transaction "t".
  Result<engine::SessionNodeStats> run_lane(Json rows, const std::string& policy) {
    Json master_cols = Json::array({Json{{"dbColumn", "code"}, {"isHashKey", true}}, Json{{"dbColumn", "name"}}});
    Json detail_cols =
        Json::array({Json{{"dbColumn", "master_id"}, {"sourceField", "__generated_id"}}, Json{{"dbColumn", "item"}}});
    plan::LanePlan l = engine::test::lane(
        "L",
        {engine::test::node("up", "test_rows", {{"rows", std::move(rows)}}),
         sink("md", Json{{"table", masters},
                         {"passthroughMasterDetail", true},
                         {"sinkColumns", master_cols},
                         {"batchSize", 2},
                         {"onConstraintError", policy}}),
         sink("dd", Json{{"table", details}, {"sinkColumns", detail_cols}})},
        {engine::test::edge("up", "output", "md", "input"), engine::test::edge("md", "output", "dd", "input")});
    l.transactions.push_back(plan::TransactionPlan{"t", "Load", "native", 30, ""});
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::vector<std::string> detail_lines() {
    return pg_column(server, server.database,
                     fmt::format("SELECT d.item || '|' || coalesce(m.code::text, '-') || '|' || coalesce(m.id::text, "
                                 "'-') FROM {} d LEFT JOIN {} m ON m.id = d.master_id ORDER BY d.item",
                                 details, masters));
  }

  db::test::DbServer server;
  std::string masters, details, err;
};

TEST_F(MasterDetailMember, MastersAndDetailsCommitTogether) {
  // 7 and 8 are new, 7 again comes from the map, 3 is found in the table, and 5 collides with
  // the name of an existing row: skipped inside its chunk, passed on without a key.
  Json rows = Json::array({Json{{"code", 7}, {"name", "a"}, {"item", "i1"}},
                           Json{{"code", 8}, {"name", "b"}, {"item", "i2"}},
                           Json{{"code", 7}, {"name", "a"}, {"item", "i3"}},
                           Json{{"code", 3}, {"name", "c"}, {"item", "i4"}},
                           Json{{"code", 5}, {"name", "dup"}, {"item", "i5"}}});
  auto r = run_lane(rows, "skip");
  ASSERT_TRUE(r.ok()) << r.error() << err;
  EXPECT_EQ(detail_lines(), (std::vector<std::string>{"i1|7|52", "i2|8|53", "i3|7|52", "i4|3|50", "i5|-|-"}));
  EXPECT_EQ(pg_column(server, server.database, "SELECT count(*) FROM " + masters), std::vector<std::string>{"4"});
  auto md = node_events<monitor::NodeCompleted>("md");
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].stats.rows_in, 5u);
  EXPECT_EQ(md[0].stats.rows_out, 2u);
  EXPECT_TRUE(err.find("[tx] group 't': COMMIT") != std::string::npos) << err;
}

TEST_F(MasterDetailMember, AFailedChunkIsRolledBackAndNothingStays) {
  // The second chunk (c, dup) fails under "stop": its rows never go on, and the lane's
  // transaction takes back the first chunk's masters and the details written from them.
  Json rows = Json::array({Json{{"code", 1}, {"name", "a"}, {"item", "i1"}},
                           Json{{"code", 2}, {"name", "b"}, {"item", "i2"}},
                           Json{{"code", 4}, {"name", "c"}, {"item", "i3"}},
                           Json{{"code", 5}, {"name", "dup"}, {"item", "i4"}}});
  auto r = run_lane(rows, "stop");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("SinkDB row error:"), std::string::npos) << r.error();
  EXPECT_NE(err.find("[tx] master-detail md failed (chunk rolled back)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[tx] group 't': rollback — a member failed"), std::string::npos) << err;
  auto dd = node_events<monitor::NodeCompleted>("dd");
  ASSERT_EQ(dd.size(), 1u);
  EXPECT_EQ(dd[0].stats.rows_in, 2u);
  EXPECT_EQ(detail_lines(), std::vector<std::string>{});
  EXPECT_EQ(pg_column(server, server.database, "SELECT count(*) FROM " + masters), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace velmora::nodes::sink_db
