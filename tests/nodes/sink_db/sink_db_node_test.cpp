// The sink_db node in a lane: chunks, table preparation, free SQL, the row policy, and rows
// whose names or values try to break out of the SQL.
#include "nodes/sink_db/sink_db_node.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/db_servers.h"
#include "engine/engine_fixture.h"
#include "engine/runtime_fixture.h"
#include "engine/send_row.h"
#include "nodes/sink_db/sink_db_test_support.h"
#include "runtime/task.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmora::nodes::sink_db {
namespace {

using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using json::Json;

// The SQLite tests share one temporary file per test. The node writes through its own connection,
// and sqlite_lines prepares and checks the file through another, so the checks see committed rows
// only. The server tests pass a resource of their own and drop their tables as their last step.
class SinkDbNode : public test::SinkDbLaneTest {
 protected:
  // An upstream "up" (test_rows with `rows`, or test_generator with a count) -> sink_db "sd".
  Result<engine::SessionNodeStats> run(Json props, Json resource, Json upstream) {
    Json spec{{"props", std::move(props)}, {"resource", std::move(resource)}, {"resourceId", "db1"}};
    std::vector<plan::NodePlan> nodes{node("sd", "sink_db", Json::object(), std::move(spec))};
    // A number is a row count for the generator, which fills the field n; an array is sent as it
    // stands.
    if (upstream.is_number())
      nodes.push_back(node("up", "test_generator", {{"rows", upstream}}));
    else
      nodes.push_back(node("up", "test_rows", {{"rows", upstream}}));
    return run_session(lane("L", std::move(nodes), {edge("up", "output", "sd", "input")}));
  }
  // Moves the mark from which events are read, so a later run in the same test can use at(0) and
  // expect a single event without meeting those of an earlier run.
  void clear_events() { mark_ = engine::test::bus_mark(); }
  // A table name of its own on the shared servers.
  static std::string random_table(const std::string& prefix) {
    // At most nine digits follow the prefix, which makes it unlikely that two runs on one server
    // meet on the same table.
    std::random_device rd;
    return prefix + std::to_string(rd() % 1000000000);
  }
  Json sqlite_resource() { return Json{{"dialect", "sqlite"}, {"database", path}}; }
  // Runs the first statement in sql and returns one string per row, its columns joined by a bar:
  // the columns 1 and a give 1|a. It also serves for DDL and inserts, which return no lines. A
  // statement that cannot be prepared gives a single line starting with "error: ", so a comparison
  // with expected rows fails and shows why.
  std::vector<std::string> sqlite_lines(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (i) line += "|";
          const unsigned char* t = sqlite3_column_text(st, i);
          // The text pointer is null for an SQL NULL, and building a string from a null pointer
          // would be undefined.
          line += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(line);
      }
    } else {
      out.push_back(std::string("error: ") + sqlite3_errmsg(db));
    }
    // The statement goes before the connection, since sqlite3_close refuses to close while a
    // statement is open. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  velmora::test::TempDir dir;
  // Declared after dir because members are initialised in the order of their declaration and this
  // initialiser reads dir.
  std::string path = (dir.path() / "sink.db").string();
};

TEST_F(SinkDbNode, CreatesTheTableAndWritesInChunks) {
  // Both columns are filled from the generator's n. The dbFunction takes the value where {v}
  // stands, so 7 becomes n7 in label.
  Json cols = Json::array({Json{{"dbColumn", "id"}, {"dbType", "INTEGER"}, {"isPk", true}, {"sourceField", "n"}},
                           Json{{"dbColumn", "label"}, {"dbType", "TEXT"}, {"nullable", false}, {"dbFunction", "'n' || {v}"},
                                {"sourceField", "n"}}});
  auto r = run(Json{{"table", "nums"}, {"createIfNotExists", true}, {"sinkColumns", cols}, {"batchSize", 1000},
                    {"flushIntervalMs", 0}, {"preSql", "CREATE TABLE IF NOT EXISTS log(x TEXT);;"},
                    {"postSql", "INSERT INTO log VALUES ('done')"}},
               sqlite_resource(), Json(2500));
  ASSERT_TRUE(r.ok()) << r.error();
  // The greatest label is n999 because text is compared character by character, which puts it
  // after n2500.
  EXPECT_EQ(sqlite_lines("SELECT count(*), min(id), max(id), max(label) FROM nums"),
            std::vector<std::string>{"2500|1|2500|n999"});
  EXPECT_EQ(sqlite_lines("SELECT x FROM log"), std::vector<std::string>{"done"});
  auto closed = events_of_kind<monitor::ConnectionClosed>();
  ASSERT_EQ(closed.size(), 1u);
  // 2500 rows in chunks of 1000 make three queries; preSql and postSql are not counted.
  EXPECT_EQ(closed[0].query_count, 3u);
  // Progress counts each chunk as it was cut, though later rows arrive while it is written
  // (the monitor lets only some of the events through).
  auto progress = node_events<monitor::NodeProgress>("sd");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].rows_in, 1000u);
  for (const auto& p : progress) {
    EXPECT_TRUE(p.rows_in % 1000 == 0 || p.rows_in == 2500) << p.rows_in;
    EXPECT_EQ(p.rows_out, p.rows_in);
  }
  auto completed = events_of_kind<monitor::NodeCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].stats.rows_in, 2500u);
  EXPECT_EQ(completed[0].stats.rows_out, 2500u);
  EXPECT_EQ(events_of_kind<monitor::ConnectionOpened>().at(0).conn_type, "db_sqlite");

  // Run again: the table exists, truncate_insert empties it first.
  auto again = run(Json{{"table", "nums"}, {"createIfNotExists", true}, {"sinkColumns", cols}, {"mode", "truncate_insert"}},
                   sqlite_resource(), Json(3));
  ASSERT_TRUE(again.ok()) << again.error();
  // The generator starts again at 1, so without emptying the table the new ids 1 to 3 would
  // collide with the primary key.
  EXPECT_EQ(sqlite_lines("SELECT count(*) FROM nums"), std::vector<std::string>{"3"});
}

TEST_F(SinkDbNode, RowPolicyOnConstraintViolations) {
  sqlite_lines("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  sqlite_lines("INSERT INTO t VALUES (2, 'old')");
  Json rows = Json::array({Json{{"id", 1}, {"v", "a"}}, Json{{"id", 2}, {"v", "dup"}}, Json{{"id", 3}, {"v", "c"}}});
  // No sinkColumns are given, so the columns are taken from the field names in the rows.
  auto skip = run(Json{{"table", "t"}, {"onConstraintError", "skip"}}, sqlite_resource(), rows);
  ASSERT_TRUE(skip.ok()) << skip.error();
  EXPECT_EQ(sqlite_lines("SELECT id, v FROM t ORDER BY id"), (std::vector<std::string>{"1|a", "2|old", "3|c"}));
  EXPECT_EQ(events_of_kind<monitor::NodeCompleted>().at(0).stats.rows_out, 2u);

  // Every row refused under skip: the node still succeeds, with 0 rows out.
  clear_events();
  // These are the same rows again: 1 and 3 are in the table since the run above, so now all three
  // are duplicates.
  auto none = run(Json{{"table", "t"}, {"onConstraintError", "skip"}}, sqlite_resource(), rows);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(events_of_kind<monitor::NodeCompleted>().at(0).stats.rows_out, 0u);

  clear_events();
  // No policy is given, which means stop. Row 4 is written and stays, the duplicate 2 ends the
  // node, and row 5 is not written.
  auto stop = run(Json{{"table", "t"}}, sqlite_resource(),
                  Json::array({Json{{"id", 4}, {"v", "d"}}, Json{{"id", 2}, {"v", "dup"}}, Json{{"id", 5}, {"v", "e"}}}));
  ASSERT_FALSE(stop.ok());
  EXPECT_NE(stop.error().find("SinkDB row error: UNIQUE constraint failed: t.id"), std::string::npos) << stop.error();
  EXPECT_EQ(sqlite_lines("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "2", "3", "4"}));
  auto closed = events_of_kind<monitor::ConnectionClosed>();
  ASSERT_EQ(closed.size(), 1u);
  // A node that ends in an error reports no queries, though row 4 did reach the table.
  EXPECT_EQ(closed[0].query_count, 0u);
  EXPECT_TRUE(events_of_kind<monitor::NodeCompleted>().empty());
}

// Small chunks arrive faster than they are written, so they wait in turn for the table: they
// are written in order, also across the turns that a long write takes (one durable commit per
// chunk), and none after a failed one.
TEST_F(SinkDbNode, ChunksWaitingForTheTableAreWrittenInOrderAndNoneAfterAFailedOne) {
  // The column is UNIQUE and not a primary key on purpose: an INTEGER PRIMARY KEY would be the
  // rowid itself, and ordering by rowid would then sort by id and hide chunks written out of
  // order.
  sqlite_lines("CREATE TABLE t (id INTEGER UNIQUE)");
  // The rowids grow with each insert, so the string shows the ids in the order in which they were
  // written, such as "41 42 43".
  auto ids_in_table = [this] { return sqlite_lines("SELECT group_concat(id, ' ') FROM (SELECT id FROM t ORDER BY rowid)"); };
  auto rows_of = [](std::vector<int> ids) {
    Json rows = Json::array();
    for (int id : ids) rows.push_back(Json{{"id", id}});
    return rows;
  };
  std::vector<int> ids;
  for (int i = 1; i <= 400; ++i) ids.push_back(i);
  auto ok = run(Json{{"table", "t"}, {"batchSize", 1}, {"flushIntervalMs", 0}}, sqlite_resource(), rows_of(ids));
  ASSERT_TRUE(ok.ok()) << ok.error();
  std::string expected;
  for (int i = 1; i <= 400; ++i) expected += (i > 1 ? " " : "") + std::to_string(i);
  EXPECT_EQ(ids_in_table(), std::vector<std::string>{expected});
  // With a batchSize of 1, each of the 400 rows is a chunk and a query of its own.
  EXPECT_EQ(events_of_kind<monitor::ConnectionClosed>().at(0).query_count, 400u);

  // The fourth chunk (50, 45, 51) fails on its second row under "stop".
  clear_events();
  // The ids below are among the 1 to 400 just written, so the table is emptied to leave the
  // repeated 45 as the only clash.
  sqlite_lines("DELETE FROM t");
  // Cut by three, the rows are 41 to 43, 44 to 46, 47 to 49, then 50, 45, 51, then 52 to 54, and
  // 55 with 56. The second 45 clashes with the one in the second chunk, so 50 stays and nothing
  // from 51 on is written.
  auto stop = run(Json{{"table", "t"}, {"batchSize", 3}, {"flushIntervalMs", 0}}, sqlite_resource(), rows_of({41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 45, 51, 52, 53, 54, 55, 56}));
  ASSERT_FALSE(stop.ok());
  EXPECT_NE(stop.error().find("SinkDB row error: UNIQUE constraint failed: t.id"), std::string::npos) << stop.error();
  EXPECT_EQ(ids_in_table(), std::vector<std::string>{"41 42 43 44 45 46 47 48 49 50"});
  // The failed node reports 0 even though three chunks were written in full before the bad one.
  EXPECT_EQ(events_of_kind<monitor::ConnectionClosed>().at(0).query_count, 0u);
}

TEST_F(SinkDbNode, FieldNamesFromRowsAreCheckedAndValuesStayData) {
  sqlite_lines("CREATE TABLE t (id INTEGER, v TEXT)");
  // Pasted into a statement, this text would close the literal and the value list; as data it must
  // come back unchanged.
  const std::string value = "'); DROP TABLE t; --";
  auto ok = run(Json{{"table", "t"}}, sqlite_resource(), Json::array({Json{{"id", 1}, {"v", value}}}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(sqlite_lines("SELECT v FROM t"), std::vector<std::string>{value});
  // Here the SQL is in a field name. A name cannot be bound as a parameter the way a value can, so
  // the node has to check it, and it refuses the row.
  auto bad = run(Json{{"table", "t"}}, sqlite_resource(),
                 Json::array({Json{{"id", 2}, {"v) VALUES (1, 2); DROP TABLE t; --", "x"}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("invalid column/key name \"v) VALUES (1, 2); DROP TABLE t; --\""), std::string::npos)
      << bad.error();
  // A count of 1 shows two things: the table still exists, and the row with id 2 was not written.
  // With the table gone, sqlite_lines would return an error line.
  EXPECT_EQ(sqlite_lines("SELECT count(*) FROM t"), std::vector<std::string>{"1"});
}

// The table t is not created in this test: both runs must end on their settings, with an error
// about those and not about a missing table.
TEST_F(SinkDbNode, SettingsAndConnectionFailuresEndTheNodeBeforeAnyWrite) {
  auto mode = run(Json{{"table", "t"}, {"mode", "merge"}, {"mergeCondition", "x"}}, sqlite_resource(), Json(1));
  ASSERT_FALSE(mode.ok());
  EXPECT_NE(mode.error().find("MERGE is not available on SQLite"), std::string::npos) << mode.error();
  // Checked before the second run, so it speaks for the unsupported mode alone, which is refused
  // before a connection is opened.
  EXPECT_TRUE(events_of_kind<monitor::ConnectionOpened>().empty());
  auto tx = run(Json{{"table", "t"}, {"transactionId", "tx1"}}, sqlite_resource(), Json(1));
  ASSERT_FALSE(tx.ok());
  EXPECT_NE(tx.error().find("sink_db sd: transactions are supported on PostgreSQL and ODBC databases (Oracle, "
                            "Informix), not on sqlite (for now)"),
            std::string::npos)
      << tx.error();
}

TEST_F(SinkDbNode, PostgresUpsertAndStoredProcedurePerBatch) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  const std::string t = random_table("sdn");
  Json resource = db::test::resource_for(pg, "postgresql");
  Json cols = Json::array({Json{{"dbColumn", "id"}, {"dbType", "BIGINT"}, {"isPk", true}, {"isKey", true}},
                           Json{{"dbColumn", "name"}, {"dbType", "TEXT"}},
                           Json{{"dbColumn", "amount"}, {"dbType", "NUMERIC(10,2)"}}});
  // The id 1 comes twice in one batch and the later row must win, giving a2. PostgreSQL refuses an
  // INSERT with ON CONFLICT DO UPDATE that would touch the same row twice, so the two cannot
  // simply share one such statement. postSql then creates the procedure that the next run calls.
  auto first = run(Json{{"table", t}, {"dropAndCreate", true}, {"sinkColumns", cols}, {"mode", "upsert"},
                        {"postSql", "CREATE OR REPLACE PROCEDURE " + t + "_load(r jsonb) LANGUAGE sql AS $$ INSERT INTO " +
                                        t + " SELECT * FROM jsonb_populate_recordset(NULL::" + t + ", r) $$"}},
                   resource, Json::array({Json{{"id", 1}, {"name", "a"}}, Json{{"id", 2}, {"name", "b"}},
                                          Json{{"id", 1}, {"name", "a2"}}}));
  ASSERT_TRUE(first.ok()) << first.error();
  // The stored procedure takes the whole batch as one JSON parameter.
  auto proc = run(Json{{"customQueryMode", "stored_proc"}, {"storedProcMode", "per_batch"},
                       {"customSql", "CALL " + t + "_load({rows})"}},
                  resource, Json::array({Json{{"id", 3}, {"name", "c"}, {"amount", 1.5}}, Json{{"id", 4}, {"name", "d"}}}));
  ASSERT_TRUE(proc.ok()) << proc.error();
  // The events of the first run are still included here, so back() takes the newest completion.
  EXPECT_EQ(events_of_kind<monitor::NodeCompleted>().back().stats.rows_out, 2u);
  // query_lines gives the columns in the order of their names and a NULL as an empty value. The
  // amount 1.5 comes back as 1.50 from its NUMERIC(10,2) column, and the rows sent without an
  // amount hold NULL.
  EXPECT_EQ(query_lines(resource, "SELECT id, name, amount FROM " + t + " ORDER BY id"),
            (std::vector<std::string>{"amount=,id=1,name=a2", "amount=,id=2,name=b", "amount=1.50,id=3,name=c",
                                      "amount=,id=4,name=d"}));
  // The cleanup goes through the node as well: one dummy row is sent for custom_sql to run on, and
  // postSql drops the procedure after it.
  auto drop = run(Json{{"customQueryMode", "custom_sql"}, {"customSql", "DROP TABLE " + t + " CASCADE"},
                       {"postSql", "DROP PROCEDURE " + t + "_load"}},
                  resource, Json::array({Json{{"x", 1}}}));
  EXPECT_TRUE(drop.ok()) << drop.error();
}

TEST_F(SinkDbNode, MysqlSchemaTableAndColumnsWithBlanks) {
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  const std::string t = random_table("sdm");
  Json resource = db::test::resource_for(my, "mysql");
  // The schema and the table are two names, in DDL and writes alike.
  Json cols = Json::array({Json{{"dbColumn", "id"}, {"dbType", "INT"}, {"isPk", true}, {"isKey", true}},
                           Json{{"dbColumn", "order date"}, {"dbType", "VARCHAR(20)"}, {"sourceField", "d"}}});
  // Both rows have id 1, so the upsert leaves one line with the second value. The blank in "order
  // date" works only if the name is quoted in the DDL and in the writes, and the second value
  // carries a backtick, the very character that ends such a quoted name.
  auto r = run(Json{{"table", t}, {"querySchema", my.database}, {"createIfNotExists", true}, {"sinkColumns", cols},
                    {"mode", "upsert"}},
               resource, Json::array({Json{{"id", 1}, {"d", "2024-05-01"}}, Json{{"id", 1}, {"d", "x`); DROP"}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(query_lines(resource, "SELECT id, `order date` AS d FROM " + t),
            std::vector<std::string>{"d=x`); DROP,id=1"});
  auto drop = run(Json{{"customQueryMode", "custom_sql"}, {"customSql", "DROP TABLE " + t}}, resource,
                  Json::array({Json{{"x", 1}}}));
  EXPECT_TRUE(drop.ok()) << drop.error();
}

// Chunks, each read ahead for its bulk while the one before is written (MariaDB: its arrays;
// PostgreSQL: its COPY data, once the first chunk has found the column types): a chunk whose
// bulk fails on a duplicate goes row by row, and only rows the server took count.
TEST_F(SinkDbNode, ChunksReadAheadCountOnlyTheRowsWritten) {
  // The engine text is appended to the CREATE TABLE, and duplicate is the start of the message
  // expected when the repeated 5 is refused.
  struct Dialect {
    const char* name;
    const char* env;
    const char* engine;
    const char* duplicate;
  };
  // InnoDB is named because a failed bulk has to be undone before its rows are tried one by one; a
  // table engine without transactions would keep the part already inserted.
  for (const Dialect& d : {Dialect{"mysql", "VELMORA_MYSQL_", " ENGINE=InnoDB", "SinkDB row error: Duplicate entry '5'"},
                           Dialect{"postgresql", "VELMORA_PG_", "", "SinkDB row error: ERROR:  duplicate key value"}}) {
    SCOPED_TRACE(d.name);
    VELMORA_REQUIRE_DB_SERVER(server, d.env);
    const std::string t = random_table("sdc");
    Json resource = db::test::resource_for(server, d.name);
    Json rows = Json::array();
    // These are 22 rows with 5 again in place 17. Cut by three, they give five good chunks up to
    // 15, then 16, 5, 17, then 18 to 20, and 21 alone.
    for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 5, 17, 18, 19, 20, 21})
      rows.push_back(Json{{"id", id}, {"v", "r" + std::to_string(id)}});
    // preSql builds the table anew in each run, so the stop run starts empty after the skip run.
    auto props = [&t, &d](const char* policy) {
      return Json{{"table", t}, {"batchSize", 3}, {"flushIntervalMs", 0}, {"onConstraintError", policy},
                  {"preSql", "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))" +
                                 d.engine}};
    };
    auto ids = [&] {
      std::string out;
      for (const std::string& line : query_lines(resource, "SELECT id, v FROM " + t + " ORDER BY id"))
        out += (out.empty() ? "" : " ") + line;
      return out;
    };
    // The content expected for the ids 1 to n, as in "id=1,v=r1 id=2,v=r2". The value is compared
    // along with its id, so values shifted against their ids in a bulk would show.
    auto first = [](int n) {
      std::string out;
      for (int id = 1; id <= n; ++id)
        out += (id > 1 ? " " : "") + ("id=" + std::to_string(id) + ",v=r" + std::to_string(id));
      return out;
    };
    clear_events();
    auto skip = run(props("skip"), resource, rows);
    ASSERT_TRUE(skip.ok()) << skip.error();
    // Row by row, 16 and 17 are written and only the second 5 is skipped, and the chunks after it
    // still follow.
    EXPECT_EQ(ids(), first(21));
    auto completed = node_events<monitor::NodeCompleted>("sd");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].stats.rows_in, 22u);
    // The skipped row counts as received but not as written, so 22 in gives 21 out.
    EXPECT_EQ(completed[0].stats.rows_out, 21u);

    // Under "stop" the sixth chunk (16, 5, 17) ends the node at its second row; no later chunk is written.
    clear_events();
    auto stop = run(props("stop"), resource, rows);
    ASSERT_FALSE(stop.ok());
    EXPECT_NE(stop.error().find(d.duplicate), std::string::npos) << stop.error();
    // The rows 1 to 15 and 16 remain: 17 comes after the refused row in its chunk, and 18 to 21
    // belong to later chunks, which must be dropped even if already read ahead.
    EXPECT_EQ(ids(), first(16));
    EXPECT_TRUE(node_events<monitor::NodeCompleted>("sd").empty());
    auto drop = run(Json{{"customQueryMode", "custom_sql"}, {"customSql", "DROP TABLE " + t}}, resource,
                    Json::array({Json{{"x", 1}}}));
    EXPECT_TRUE(drop.ok()) << drop.error();
  }
}

// Chunks of two rows come faster than the writer takes them: the node waits for room among the
// chunks queued, and every row arrives once, most of them in COPYs shared by many chunks.
TEST_F(SinkDbNode, ManySmallPostgresChunksWaitTheirTurnAndAllArrive) {
  VELMORA_REQUIRE_DB_SERVER(server, "VELMORA_PG_");
  const std::string t = random_table("sdq");
  Json resource = db::test::resource_for(server, "postgresql");
  Json rows = Json::array();
  // At two rows a chunk, 3000 rows make 1500 chunks.
  for (int id = 1; id <= 3000; ++id) rows.push_back(Json{{"id", id}, {"v", "r" + std::to_string(id)}});
  clear_events();
  auto done = run(Json{{"table", t}, {"batchSize", 2}, {"flushIntervalMs", 0},
                       {"preSql", "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id INT PRIMARY KEY, v TEXT)"}},
                  resource, rows);
  ASSERT_TRUE(done.ok()) << done.error();
  // n and ids reveal lost or doubled rows, total must be 3000 * 3001 / 2 = 4501500, and wrong
  // counts values that do not belong to their id. xmin names the transaction that inserted a row:
  // with one per chunk there would be 1500, so fewer than 300 means more than five chunks per
  // transaction on average.
  EXPECT_EQ(query_lines(resource, "SELECT count(*) AS n, count(DISTINCT id) AS ids, sum(id) AS total, "
                                  "count(*) FILTER (WHERE v <> 'r' || id) AS wrong, "
                                  "count(DISTINCT xmin::text) < 300 AS shared FROM " + t),
            std::vector<std::string>{"ids=3000,n=3000,shared=true,total=4501500,wrong=0"});
  auto completed = node_events<monitor::NodeCompleted>("sd");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].stats.rows_out, 3000u);
  auto drop = run(Json{{"customQueryMode", "custom_sql"}, {"customSql", "DROP TABLE " + t}}, resource,
                  Json::array({Json{{"x", 1}}}));
  EXPECT_TRUE(drop.ok()) << drop.error();
}

}  // namespace
}  // namespace velmora::nodes::sink_db

namespace velmora::nodes::sink_db {
namespace {

// The body driven directly: a lone row is written once the flush interval has passed, while
// its input stays open.
class SinkDbFlush : public engine::test::RuntimeFixture {
 protected:
  // Opens a connection of its own on each call, so it sees committed rows only. A failure, such as
  // a missing table or a database locked at that moment, gives -1, which cannot be taken for an
  // empty table and makes a polling caller try again.
  std::int64_t count_rows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  // sqlite3_exec runs all the statements in the string, which the DROP and CREATE pair below
  // needs. Errors are not reported here; a table that was not created shows up later as -1 from
  // count_rows.
  static void run_sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Builds the same three keys that the lane tests put in the node's settings, since the body is
  // started here without a lane.
  static Json settings_for(const std::string& path, Json props) {
    return Json{{"props", std::move(props)},
                {"resource", Json{{"dialect", "sqlite"}, {"database", path}}},
                {"resourceId", "f"}};
  }
  velmora::test::TempDir dir;
};

// Sends a batch of one row with the field id. The result is true only if the batch was sent, so a
// test can read false as a sign that nobody receives any more. The sender is passed by pointer and
// must outlive the coroutine.
asio::awaitable<bool> send_one(engine::PortSender* out, std::int64_t id) {
  engine::RowBatch batch;
  batch.push_back(plan::row_from_map({{"id", plan::Value::integer(id)}}));
  auto sending = engine::send_batch(std::move(batch), *out);
  co_return (co_await std::move(sending)) == engine::SendStatus::sent;
}

TEST_F(SinkDbFlush, ALoneRowIsWrittenAfterTheFlushInterval) {
  const std::string path = (dir.path() / "flush.db").string();
  // The two intervals take opposite branches below: 300 ms must write the row by itself, while the
  // greatest 64-bit value must not wrap round into a deadline already past.
  for (std::uint64_t interval : {std::uint64_t{300}, std::numeric_limits<std::uint64_t>::max()}) {
    // Each pass needs an empty table, as the pass before left one row.
    run_sql(path, "DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER)");
    auto [sender, rx] = engine::PortChannel::create(100);
    // The optional lets the test destroy the sender at a moment of its choice, which is what ends
    // the input; until then the body waits for more rows.
    std::optional<engine::PortSender> tx(std::move(sender));
    // No batchSize is set, and a single row does not fill a chunk of the default size, so only the
    // interval or the end of input can write it.
    auto handle = runtime::spawn_on(
        rt.executor(), test::run_sink_db_body(settings_for(path, Json{{"table", "t"}, {"flushIntervalMs", interval}}),
                                              std::move(rx), std::nullopt));
    ASSERT_TRUE(run(send_one(&*tx, 1)));
    if (interval == 300) {
      // Written while the input is still open.
      EXPECT_TRUE(velmora::test::eventually([&] { return count_rows(path) == 1; }, std::chrono::seconds(5)));
    } else {
      // A deadline beyond the clock's range means no time flush, not a failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The row is held back here and not lost, as the count of 1 after the end of input shows.
      EXPECT_EQ(count_rows(path), 0);
    }
    tx.reset();  // end of input
    // Two results are nested: the outer one is that of the task, the inner one is what the body
    // returned, so both are checked.
    auto stats = handle.wait();
    ASSERT_TRUE(stats.ok());
    ASSERT_TRUE(stats.value().ok()) << stats.value().error();
    EXPECT_EQ(count_rows(path), 1);
  }
}

// A chunk written while the next one is received: its failure ends the node at once, though
// the input stays open, and nothing after it is written.
TEST_F(SinkDbFlush, AFailedChunkEndsTheNodeWhileItsInputStaysOpen) {
  const std::string path = (dir.path() / "fail.db").string();
  run_sql(path, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
  auto [sender, rx] = engine::PortChannel::create(100);
  std::optional<engine::PortSender> tx(std::move(sender));
  auto handle = runtime::spawn_on(
      rt.executor(),
      test::run_sink_db_body(settings_for(path, Json{{"table", "t"}, {"batchSize", 1}, {"flushIntervalMs", 0}}),
                             std::move(rx), std::nullopt));
  // With a batchSize of 1 each row is a chunk: the first 1 is written and the second breaks the
  // primary key. The failure belongs to the write, so both sends are expected to succeed.
  for (std::int64_t id : {1, 1}) ASSERT_TRUE(run(send_one(&*tx, id)));
  // tx still holds the sender, so the body cannot have finished because its input ended.
  ASSERT_TRUE(velmora::test::eventually([&] { return handle.is_finished(); }, std::chrono::seconds(10)));
  auto stats = handle.wait();
  ASSERT_TRUE(stats.ok());
  ASSERT_FALSE(stats.value().ok());
  EXPECT_NE(stats.value().error().find("SinkDB row error: UNIQUE constraint failed: t.id"), std::string::npos)
      << stats.value().error();
  EXPECT_FALSE(run(send_one(&*tx, 2)));  // the node no longer reads
  // The one row is the first 1; neither its duplicate nor the later 2 was added.
  EXPECT_EQ(count_rows(path), 1);
}

}  // namespace
}  // namespace velmora::nodes::sink_db
