// The table writer against the real servers and SQLite files: table contents after each write
// mode, the row policy on constraint violations, names and values that try to break out, and
// generated keys.
#include "db/sql_write/table_writer.h"

#include <deque>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "db/db_servers.h"
#include "db/query_stream.h"
#include "engine/runtime_fixture.h"
#include "plan/node_spec.h"
#include "support/show_value.h"
#include "support/temp_dir.h"

namespace velmora::db::sql_write {
namespace {

using json::Json;

asio::awaitable<Result<std::vector<std::string>>> read_lines(DbConnection conn, std::string sql) {
  auto starting = start_query(conn, std::move(sql), {});
  auto stream = co_await std::move(starting);
  if (!stream) co_return std::move(stream).take_error();
  std::vector<plan::Row> rows;
  for (;;) {
    auto reading = (*stream)->next_rows(rows, 100);
    auto more = co_await std::move(reading);
    if (!more) co_return std::move(more).take_error();
    if (!*more) break;
  }
  std::vector<std::string> out;
  for (const plan::Row& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) line += "|";
      line += r.values[i].is_null() ? "NULL" : plan::value_to_text(r.values[i]);
    }
    out.push_back(line);
  }
  co_return out;
}

class TableWriterTest : public engine::test::RuntimeFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    dialect = GetParam();
    Json resource;
    if (dialect == "sqlite") {
      resource = Json{{"dialect", "sqlite"}, {"database", (dir.path() / "w.db").string()}};
    } else {
      auto server = db::test::db_server_from_env(dialect == "mysql" ? "VELMORA_MYSQL_" : "VELMORA_PG_");
      ASSERT_TRUE(server) << "the database test peers are not running: source scripts/test-services.sh start";
      resource = db::test::resource_for(*server, dialect);
    }
    auto spec = plan::read_node_spec(Json{{"resource", resource}});
    auto in = read_db_connection_inputs(*spec);
    DbConnectSpec s;
    s.dialect = in.dialect;
    s.connect_timeout = 5;
    s.max_connections = 3;
    s.target = *build_db_target(in, true);
    auto c = run(open_db_connection(s));
    ASSERT_TRUE(c.ok()) << c.error();
    conn.emplace(*c);
    std::random_device rd;
    table = "w" + std::to_string(rd() % 1000000000);
  }
  void TearDown() override {
    if (!conn) return;
    (void)exec("DROP TABLE IF EXISTS " + table);
    run(conn->close());
  }
  Result<void> exec(const std::string& sql) { return run(run_labelled_sql(*conn, sql, "SQL")); }
  std::vector<std::string> lines(const std::string& sql) {
    auto r = run(read_lines(*conn, sql));
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
  std::string text_type() const { return dialect == "mysql" ? "VARCHAR(200)" : "TEXT"; }
  void create_table() {
    ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name " + text_type() +
                     ", amount NUMERIC(10,2), note " + text_type() + ")")
                    .ok());
  }
  TableWriteSpec spec(std::string mode, std::vector<Json> rows, std::string policy = "stop") {
    TableWriteSpec s;
    s.dialect = dialect;
    s.table = table;
    s.mode = std::move(mode);
    s.rows = std::move(rows);
    s.row_count = s.rows.size();
    s.on_constraint_error = std::move(policy);
    s.key_fields = std::vector<std::string>{"id"};
    return s;
  }
  Result<TableWriteResult> write(TableWriteSpec s) { return run(write_table_rows(*conn, std::move(s), WriteClock::now())); }
  // Takes the chunks from the front of `specs` in one turn; their outcomes in order.
  std::vector<Result<TableWriteResult>> write_in_turn(std::deque<TableWriteSpec>& specs) {
    std::vector<Result<TableWriteResult>> outcomes;
    auto take = [&specs](bool) -> std::optional<TakenWrite> {
      if (specs.empty()) return std::nullopt;
      std::optional<TakenWrite> next(TakenWrite{std::move(specs.front())});
      specs.pop_front();
      next->more = !specs.empty();
      return next;
    };
    auto turn = run(write_table_rows_in_turn(*conn, take, [&outcomes](Result<TableWriteResult> r, std::vector<Json>) {
      outcomes.push_back(std::move(r));
    }));
    EXPECT_TRUE(turn.ok()) << turn.error();
    return outcomes;
  }
  static Json rec(int id, Json name, Json amount = nullptr) {
    return Json{{"id", id}, {"name", std::move(name)}, {"amount", std::move(amount)}};
  }
  std::vector<std::string> contents() { return lines("SELECT id, name, amount FROM " + table + " ORDER BY id"); }

  std::string dialect;
  std::optional<DbConnection> conn;
  std::string table;
  velmora::test::TempDir dir;
};

TEST_P(TableWriterTest, InsertsKeepValuesAsDataAndFollowTheRowPolicy) {
  create_table();
  const std::string hostile = "x'); DROP TABLE t; -- \"`\t\\N\n\\";
  auto first = write(spec("insert", {rec(1, hostile, Json{{"$tq_decimal", "12.50"}}), rec(2, "b"), rec(3, nullptr)}));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->written, 3u);
  // SQLite keeps a numeric text in a NUMERIC column as a number of its own.
  const std::string amount = dialect == "sqlite" ? "12.5" : "12.50";
  EXPECT_EQ(contents(), (std::vector<std::string>{"1|" + hostile + "|" + amount, "2|b|NULL", "3|NULL|NULL"}));

  // A duplicate in the middle of a multi-row chunk: under skip only that row is left out.
  auto skip = write(spec("insert", {rec(4, "d"), rec(1, "dup"), rec(5, "e")}, "skip"));
  ASSERT_TRUE(skip.ok()) << skip.error();
  EXPECT_EQ(skip->written, 2u);
  EXPECT_EQ(skip->skipped, 1u);
  // Under stop the rows before the failing one stay written, the rest is not tried.
  auto stop = write(spec("insert", {rec(6, "f"), rec(2, "dup"), rec(7, "g")}));
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(stop.error().starts_with("SinkDB row error: ")) << stop.error();
  EXPECT_EQ(lines("SELECT id FROM " + table + " ORDER BY id"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  if (dialect == "postgresql") {
    // A text into an integer column fails as a bound parameter does, whichever way the rows go.
    auto text_ids = write(spec("insert", {Json{{"id", "10"}, {"name", "s"}}, Json{{"id", "11"}, {"name", "t"}}}));
    ASSERT_FALSE(text_ids.ok());
    EXPECT_NE(text_ids.error().find("is of type integer but expression is of type text"), std::string::npos)
        << text_ids.error();
    // Such a row after rows that COPY could take: the COPY is abandoned with nothing kept, and
    // each row gets its own outcome.
    auto mixed = write(spec("insert", {rec(20, "a"), rec(21, "b"), Json{{"id", "22"}, {"name", "c"}}, rec(23, "d")}, "skip"));
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    EXPECT_EQ(mixed->written, 3u);
    EXPECT_EQ(mixed->skipped, 1u);
    EXPECT_EQ(lines("SELECT id FROM " + table + " WHERE id >= 20 ORDER BY id"),
              (std::vector<std::string>{"20", "21", "23"}));
  }
}

// Chunks written in turn on one connection: each gets its own outcome, in order, and a failed
// one ends the turn before the next is taken.
// Likewise with each chunk read ahead for its bulk: a bulk that fails falls back to one row at
// a time, with the same counts.
TEST_P(TableWriterTest, ChunksInOneTurnGetTheirOwnOutcomesAndAFailureEndsTheTurn) {
  create_table();
  for (bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "as given");
    ASSERT_TRUE(exec("DELETE FROM " + table).ok());
    std::deque<TableWriteSpec> specs;
    specs.push_back(spec("insert", {rec(1, "a"), rec(2, "b")}));
    specs.push_back(spec("insert", {rec(3, "c"), rec(1, "dup"), rec(4, "d")}, "skip"));
    specs.push_back(spec("insert", {rec(5, "e"), rec(2, "dup"), rec(6, "f")}));
    specs.push_back(spec("insert", {rec(7, "g"), rec(8, "h")}));
    if (read_ahead)
      for (TableWriteSpec& s : specs) prepare_table_write(s);
    std::vector<Result<TableWriteResult>> outcomes = write_in_turn(specs);
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].error();
    EXPECT_EQ(outcomes[0]->written, 2u);
    ASSERT_TRUE(outcomes[1].ok()) << outcomes[1].error();
    EXPECT_EQ(outcomes[1]->written, 2u);
    EXPECT_EQ(outcomes[1]->skipped, 1u);
    ASSERT_FALSE(outcomes[2].ok());
    EXPECT_TRUE(outcomes[2].error().starts_with("SinkDB row error: ")) << outcomes[2].error();
    EXPECT_EQ(specs.size(), 1u);
    EXPECT_EQ(lines("SELECT id, name FROM " + table + " ORDER BY id"),
              (std::vector<std::string>{"1|a", "2|b", "3|c", "4|d", "5|e"}));
  }
}

// PostgreSQL chunks large enough that their COPY rows go out in pieces: a row COPY would store
// otherwise abandons its bulk after pieces were sent, and the next bulk of the same session (its
// rows checked before the COPY is asked for) and a failing COPY of the next chunk still give
// each row its own outcome.
TEST_P(TableWriterTest, LargePostgresChunksKeepEachRowsOutcome) {
  if (dialect != "postgresql") GTEST_SKIP() << "only PostgreSQL refuses a text into an integer column";
  create_table();
  const std::string name(200, 'n');
  std::vector<Json> first, second;
  for (int id = 1; id <= 600; ++id) first.push_back(id == 450 ? Json{{"id", "450"}, {"name", name}} : rec(id, name));
  for (int id = 601; id <= 700; ++id) second.push_back(rec(id == 650 ? 5 : id, name));
  std::deque<TableWriteSpec> specs;
  specs.push_back(spec("insert", std::move(first), "skip"));
  specs.push_back(spec("insert", std::move(second), "skip"));
  std::vector<Result<TableWriteResult>> outcomes = write_in_turn(specs);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& [outcome, written] : {std::pair{&outcomes[0], 599u}, std::pair{&outcomes[1], 99u}}) {
    ASSERT_TRUE(outcome->ok()) << outcome->error();
    EXPECT_EQ((*outcome)->written, written);
    EXPECT_EQ((*outcome)->skipped, 1u);
  }
  EXPECT_EQ(lines("SELECT count(*), sum(id), min(length(name)) FROM " + table),
            std::vector<std::string>{"698|" + std::to_string(700 * 701 / 2 - 450 - 650) + "|200"});
}

// PostgreSQL chunks read ahead that wait one behind the other share one COPY (their rows come
// from one transaction) and still get their own outcomes. A shared COPY that fails is undone and
// its chunks are written again each on its own, the failing row under the row policy: under
// "skip" no other row is lost, under "stop" the chunks after the failing one are not written.
TEST_P(TableWriterTest, PostgresChunksWaitingTogetherShareOneCopyAndKeepTheirOutcomes) {
  if (dialect != "postgresql") GTEST_SKIP() << "only PostgreSQL joins chunks into one COPY";
  ASSERT_TRUE(exec("CREATE TABLE " + table +
                   " (id INTEGER PRIMARY KEY, name TEXT, amount NUMERIC(10,2), at TIMESTAMP(6))")
                  .ok());
  auto notes = std::make_shared<ColumnTypeNotes>();
  auto chunk = [&](std::vector<int> ids, const char* policy) {
    std::vector<Json> rows;
    for (int id : ids) rows.push_back(rec(id, "r" + std::to_string(id), Json{{"$tq_decimal", "1.5"}}));
    TableWriteSpec s = spec("insert", std::move(rows), policy);
    s.column_notes = notes;
    prepare_table_write(s);
    return s;
  };
  {
    // The first write finds the column types, for the chunks read ahead after it.
    std::deque<TableWriteSpec> first;
    first.push_back(chunk({100, 101}, "stop"));
    ASSERT_EQ(write_in_turn(first).size(), 1u);
  }
  struct Case {
    const char* what;
    const char* policy;
    std::vector<std::vector<int>> chunks;
    // written and skipped of each outcome given; an error (-1, -1) ends the list
    std::vector<std::pair<int, int>> outcomes;
    std::string ids_in_table;
    std::string transactions;
  };
  const std::vector<Case> cases = {
      {"one COPY", "stop", {{1, 2, 3}, {4, 5}, {6, 7, 8}, {9, 10}}, {{3, 0}, {2, 0}, {3, 0}, {2, 0}},
       "1 2 3 4 5 6 7 8 9 10", "1"},
      // Each chunk again in a COPY of its own, the failing one's rows each in a statement of its own.
      {"a duplicate under skip", "skip", {{1, 2}, {3, 1, 4}, {5, 6}}, {{2, 0}, {2, 1}, {2, 0}}, "1 2 3 4 5 6", "4"},
      {"a duplicate under stop", "stop", {{1, 2}, {3, 1, 4}, {5, 6}}, {{2, 0}, {-1, -1}}, "1 2 3", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(exec("DELETE FROM " + table).ok());
    std::deque<TableWriteSpec> specs;
    for (const auto& ids : c.chunks) specs.push_back(chunk(ids, c.policy));
    ASSERT_TRUE(specs.front().prepared.groups.at(0).values);
    const std::vector<Result<TableWriteResult>> outcomes = write_in_turn(specs);
    ASSERT_EQ(outcomes.size(), c.outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto [written, skipped] = c.outcomes[i];
      if (written < 0) {
        ASSERT_FALSE(outcomes[i].ok());
        EXPECT_TRUE(outcomes[i].error().starts_with("SinkDB row error: ")) << outcomes[i].error();
        continue;
      }
      ASSERT_TRUE(outcomes[i].ok()) << outcomes[i].error();
      EXPECT_EQ(outcomes[i]->written, static_cast<std::uint64_t>(written)) << i;
      EXPECT_EQ(outcomes[i]->skipped, static_cast<std::uint64_t>(skipped)) << i;
    }
    EXPECT_EQ(lines("SELECT string_agg(id::text, ' ' ORDER BY id) FROM " + table),
              std::vector<std::string>{c.ids_in_table});
    EXPECT_EQ(lines("SELECT count(DISTINCT xmin::text) FROM " + table), std::vector<std::string>{c.transactions});
    EXPECT_EQ(lines("SELECT count(*) FROM " + table + " WHERE name <> 'r' || id OR amount <> 1.5"),
              std::vector<std::string>{"0"});
  }
  // A column of NULLs in one chunk and of values in another, and times, store in one COPY what
  // they store row by row (after a write that finds these columns' types); so do the records
  // kept for a COPY that failed, when its chunks are written again each on its own.
  ASSERT_TRUE(exec("DELETE FROM " + table).ok());
  ASSERT_TRUE(exec("CREATE TABLE " + table + "b (LIKE " + table + " INCLUDING ALL)").ok());
  auto row = [](int id, Json name, Json at) {
    return Json{{"id", id}, {"name", std::move(name)}, {"at", std::move(at)}};
  };
  {
    TableWriteSpec first = spec("insert", {row(100, "x", nullptr), row(101, "y", nullptr)});
    first.column_notes = notes;
    ASSERT_TRUE(write(std::move(first)).ok());
  }
  for (const bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "again chunk by chunk after a duplicate" : "in one COPY");
    ASSERT_TRUE(exec("DELETE FROM " + table).ok());
    ASSERT_TRUE(exec("DELETE FROM " + table + "b").ok());
    std::vector<std::vector<Json>> chunks = {
        {row(1, nullptr, "2024-05-01 10:20:30.25"), row(2, nullptr, "2024-05-02 00:00:00")},
        {row(3, "c \"\u00e9\u2713\\ \t", nullptr), row(4, "d", "2024-05-04 00:00:01")},
        {row(5, nullptr, "2024-05-05 23:59:59.5"), row(6, "f", nullptr)}};
    if (duplicate) chunks[1].push_back(row(1, "dup", nullptr));
    std::deque<TableWriteSpec> specs;
    for (const auto& rows : chunks) {
      TableWriteSpec s = spec("insert", rows, "skip");
      s.column_notes = notes;
      prepare_table_write(s);
      ASSERT_TRUE(s.prepared.groups.at(0).values);
      specs.push_back(std::move(s));
      for (const Json& one : rows) {
        TableWriteSpec alone = spec("insert", {one}, "skip");
        alone.table = table + "b";
        ASSERT_TRUE(write(std::move(alone)).ok());
      }
    }
    for (const auto& outcome : write_in_turn(specs)) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome->written, 2u);
    }
    if (!duplicate) {
      EXPECT_EQ(lines("SELECT count(DISTINCT xmin::text) FROM " + table), std::vector<std::string>{"1"});
    }
    const std::string select = "SELECT id, name, at FROM ";
    EXPECT_EQ(lines(select + table + " ORDER BY id").size(), 6u);
    EXPECT_EQ(lines(select + table + " ORDER BY id"), lines(select + table + "b ORDER BY id"));
  }
  (void)exec("DROP TABLE " + table + "b");
}

// A MySQL table without transactions keeps the rows before a failing one of a multi-row
// statement; writing them again one by one must not count them twice or fail them.
TEST_P(TableWriterTest, ATableWithoutTransactionsIsWrittenRowByRow) {
  if (dialect != "mysql") GTEST_SKIP() << "only MySQL tables choose their engine";
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(20), amount NUMERIC(10,2)) ENGINE=MyISAM").ok());
  auto skip = write(spec("insert", {rec(1, "a"), rec(2, "b"), rec(1, "dup"), rec(3, "c")}, "skip"));
  ASSERT_TRUE(skip.ok()) << skip.error();
  EXPECT_EQ(skip->written, 3u);
  EXPECT_EQ(skip->skipped, 1u);
  EXPECT_EQ(contents(), (std::vector<std::string>{"1|a|NULL", "2|b|NULL", "3|c|NULL"}));
}

TEST_P(TableWriterTest, UpsertUpdateDeleteAndTruncate) {
  create_table();
  ASSERT_TRUE(write(spec("insert", {rec(1, "a"), rec(2, "b"), rec(3, "c")})).ok());
  auto up = write(spec("upsert", {rec(2, "B", Json{{"$tq_decimal", "1.05"}}), rec(4, "d")}));
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(contents(), (std::vector<std::string>{"1|a|NULL", "2|B|1.05", "3|c|NULL", "4|d|NULL"}));
  // An update that matches nothing still counts as written.
  auto upd = write(spec("update", {Json{{"id", 3}, {"name", "C"}}, Json{{"id", 99}, {"name", "none"}}}));
  ASSERT_TRUE(upd.ok()) << upd.error();
  EXPECT_EQ(upd->written, 2u);
  auto del = write(spec("delete", {Json{{"id", 1}}}));
  ASSERT_TRUE(del.ok()) << del.error();
  EXPECT_EQ(contents(), (std::vector<std::string>{"2|B|1.05", "3|C|NULL", "4|d|NULL"}));
  auto missing_key = write(spec("delete", {Json{{"name", "x"}}}));
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(missing_key.error(), "key field 'id' is missing in the row");
  auto truncate = write(spec("truncate_insert", {}));
  ASSERT_TRUE(truncate.ok()) << truncate.error();
  EXPECT_EQ(truncate->chunks, 0u);
  EXPECT_TRUE(contents().empty());
}

TEST_P(TableWriterTest, NamesFromRowDataAreCheckedOnEveryPath) {
  create_table();
  const std::string bad = dialect == "mysql" ? "id` = 1; DROP TABLE x; --" : "name) VALUES (1); DROP TABLE x; --";
  for (const char* mode : {"insert", "upsert", "update"}) {
    auto r = write(spec(mode, {Json{{"id", 1}, {bad, "v"}}}));
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_TRUE(r.error().starts_with("invalid column/key name \"")) << r.error();
  }
  auto t = spec("insert", {rec(1, "a")});
  t.table = dialect == "mysql" ? "a`b" : "t; DROP TABLE x";
  auto r = write(std::move(t));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("invalid table name ")) << r.error();
  EXPECT_TRUE(contents().empty());
}

TEST_P(TableWriterTest, CustomSqlAndFreeSql) {
  create_table();
  auto s = spec("insert", {Json{{"k", 1}, {"n", "it's; -- x"}}, Json{{"k", 2}, {"n", "b"}}});
  s.custom_sql = *compile_custom_sql("INSERT INTO " + table + " (id, name, note) VALUES ({k}, {n}, {n});");
  s.pre_sql = "DELETE FROM " + table + " ;; ";
  s.post_sql = "UPDATE " + table + " SET name = 'post' WHERE id = 2";
  auto r = write(std::move(s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lines("SELECT id, name, note FROM " + table + " ORDER BY id"),
            (std::vector<std::string>{"1|it's; -- x|it's; -- x", "2|post|b"}));
  auto missing = spec("insert", {Json{{"k", 3}}});
  missing.custom_sql = *compile_custom_sql("INSERT INTO " + table + " (id, name) VALUES ({k}, {n})");
  auto m = write(std::move(missing));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "custom SQL: the field 'n' is not in the incoming row");
  auto pre = spec("insert", {});
  pre.pre_sql = "SELECT 1; SELEC 2";
  auto p = write(std::move(pre));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().starts_with("Pre-SQL failed: ")) << p.error();
}

TEST_P(TableWriterTest, GeneratedKeysOfInsertsAndUpserts) {
  const std::string id_col = dialect == "postgresql" ? "id BIGSERIAL PRIMARY KEY"
                             : dialect == "mysql"    ? "id BIGINT AUTO_INCREMENT PRIMARY KEY"
                                                     : "id INTEGER PRIMARY KEY AUTOINCREMENT";
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (" + id_col + ", code " + text_type() + " UNIQUE, name " + text_type() +
                   ")")
                  .ok());
  auto s = spec("insert", {Json{{"code", "a"}, {"name", "A"}}, Json{{"code", "b"}, {"name", "B"}}});
  s.generated_key_column = "id";
  auto r = write(std::move(s));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->generated_keys.size(), 2u);
  const auto first = r->generated_keys[0].get<std::int64_t>();
  EXPECT_EQ(r->generated_keys[1].get<std::int64_t>(), first + 1);
  if (dialect == "sqlite") return;  // its upsert replaces the row, and with it the id
  // An upsert that updates an existing row reports that row's key, not the last one generated.
  auto u = spec("upsert", {Json{{"code", "a"}, {"name", "A2"}}});
  u.key_fields = std::vector<std::string>{"code"};
  u.generated_key_column = "id";
  auto ur = write(std::move(u));
  ASSERT_TRUE(ur.ok()) << ur.error();
  ASSERT_EQ(ur->generated_keys.size(), 1u);
  EXPECT_EQ(ur->generated_keys[0].get<std::int64_t>(), first);
  EXPECT_EQ(lines("SELECT name FROM " + table + " WHERE code = 'a'"), std::vector<std::string>{"A2"});
}

TEST_P(TableWriterTest, BindsValuesByTheirShape) {
  if (dialect == "sqlite") GTEST_SKIP() << "SQLite stores every value as given";
  const std::string jtype = dialect == "postgresql" ? "JSONB" : "JSON";
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, ts " +
                   (dialect == "postgresql" ? "TIMESTAMP" : "DATETIME(6)") + ", d DATE, f DOUBLE PRECISION, b " +
                   (dialect == "postgresql" ? "BOOLEAN" : "TINYINT") + ", j " + jtype + ", n NUMERIC(30,10))")
                  .ok());
  Json r{{"id", 1},
         {"ts", "2024-05-01T10:20:30.5"},
         {"d", "2024-05-01"},
         {"f", 0.1},
         {"b", true},
         {"j", Json{{"$tq_json", "  [1, 2]  "}}},
         {"n", Json{{"$tq_decimal", "123456789.0123456789"}}}};
  auto w = write(spec("insert", {r}));
  ASSERT_TRUE(w.ok()) << w.error();
  auto got = lines("SELECT ts, d, f, n FROM " + table);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("2024-05-01 10:20:30.5")) << got[0];
  EXPECT_NE(got[0].find("|2024-05-01|0.1|123456789.0123456789"), std::string::npos) << got[0];
  // A zone designator makes the text no timestamp: the server judges the text.
  auto zone = write(spec("insert", {Json{{"id", 2}, {"d", "01/05/2024x"}}}));
  EXPECT_FALSE(zone.ok());
}

// Rows that go out together (as one bulk of arrays on MariaDB, one multi-row statement on
// SQLite) store what the same rows store one by one: typed values, NULLs among values and a
// column of NULLs only, JSON texts, texts that are empty, escaped, Unicode or hold a NUL, and a
// column whose values differ in type. So do the same rows read ahead for their bulk
// (prepare_table_write) before they are written.
TEST_P(TableWriterTest, RowsTogetherStoreWhatRowsOneByOneStore) {
  if (dialect == "postgresql") GTEST_SKIP() << "PostgreSQL's bulk rows are covered with its COPY";
  const bool my = dialect == "mysql";
  const std::string columns = std::string(" (id BIGINT PRIMARY KEY, ts ") + (my ? "DATETIME(6)" : "TEXT") +
                              ", d " + (my ? "DATE" : "TEXT") + ", f DOUBLE PRECISION, b " + (my ? "TINYINT" : "INTEGER") +
                              ", j " + text_type() + ", n NUMERIC(30,10), s " + text_type() + ", z " + text_type() + ")";
  auto r = [](int id, Json ts, Json d, Json f, Json b, Json j, Json n, Json s) {
    return Json{{"id", id}, {"ts", std::move(ts)}, {"d", std::move(d)}, {"f", std::move(f)}, {"b", std::move(b)},
                {"j", std::move(j)}, {"n", std::move(n)}, {"s", std::move(s)}, {"z", nullptr}};
  };
  const Json dec = Json{{"$tq_decimal", "-123456789.0123456789"}};
  const std::vector<std::pair<const char*, std::vector<Json>>> cases = {
      {"one type per column",
       {r(1, "2024-05-01 10:20:30.25", "2024-05-01", 0.1, true, Json::array({1, "a\\"}), dec, "x'); --"),
        r(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        r(3, "2024-02-29T23:59:59", "1999-12-31", Json(std::uint64_t{18446744073709551615u}), false,
          Json{{"$tq_json", "{\"k\": [1, 2]}"}}, Json{{"$tq_decimal", "7"}}, std::string(150, 'w'))}},
      {"types differ within a column",
       {r(1, "2024-05-01 10:20:30", "2024-05-01", 1, true, "text", dec, "2024-05-01"),
        r(2, "2024-05-01", "1999-12-31", 2.5, 7, Json{{"k", true}}, "12.5", "plain")}},
      {"texts",
       {r(1, nullptr, nullptr, -0.0, false, "", Json{{"$tq_decimal", "0.0000000001"}}, ""),
        r(2, nullptr, nullptr, 1e300, nullptr, nullptr, nullptr, "\u017C\u00F3\u0142w \xF0\x9F\x90\xA2 \\N \" ' `\r\n"),
        r(3, nullptr, nullptr, -1.5, true, "[]", Json{{"$tq_decimal", "-0.5"}}, std::string("a\0b", 3)),
        r(4, nullptr, nullptr, nullptr, true, " ", nullptr, "NULL")}},
  };
  ASSERT_TRUE(exec("CREATE TABLE " + table + columns).ok());
  ASSERT_TRUE(exec("CREATE TABLE " + table + "b" + columns).ok());
  ASSERT_TRUE(exec("CREATE TABLE " + table + "c" + columns).ok());
  for (const auto& [name, records] : cases) {
    SCOPED_TRACE(name);
    auto together = write(spec("insert", records));
    ASSERT_TRUE(together.ok()) << together.error();
    EXPECT_EQ(together->written, records.size());
    TableWriteSpec ahead = spec("insert", records);
    ahead.table = table + "c";
    prepare_table_write(ahead);
    // MariaDB reads the values ahead unless a column mixes types.
    const bool read_ahead = my && std::string_view(name) != "types differ within a column";
    ASSERT_EQ(ahead.prepared.groups.size() == 1 && ahead.prepared.groups[0].values, read_ahead);
    auto prepared = write(std::move(ahead));
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->written, records.size());
    for (const Json& one : records) {
      TableWriteSpec s = spec("insert", {one});
      s.table = table + "b";
      auto alone = write(std::move(s));
      ASSERT_TRUE(alone.ok()) << alone.error();
    }
    const std::string select = "SELECT id, ts, d, f, b, j, n, s, z FROM ";
    const auto got = lines(select + table + " ORDER BY id");
    EXPECT_EQ(got.size(), records.size());
    EXPECT_EQ(got, lines(select + table + "b ORDER BY id"));
    EXPECT_EQ(got, lines(select + table + "c ORDER BY id"));
    for (const char* t : {"", "b", "c"}) ASSERT_TRUE(exec("DELETE FROM " + table + t).ok());
  }
  (void)exec("DROP TABLE " + table + "b");
  (void)exec("DROP TABLE " + table + "c");
}

// PostgreSQL rows that go by COPY (several rows of one chunk) are stored exactly as the same
// rows written one statement each: in the binary form, as text when a value has no binary form
// there, and row by row when the COPY fails or would store a value otherwise. So are the same
// rows made into COPY data ahead of their write, for the column types an earlier write found.
TEST_P(TableWriterTest, PostgresBulkRowsStoreWhatStatementsStore) {
  if (dialect != "postgresql") GTEST_SKIP() << "only PostgreSQL writes its bulks by COPY";
  const std::string columns =
      " (id BIGINT PRIMARY KEY, i4 INTEGER, i2 SMALLINT, f8 DOUBLE PRECISION, n NUMERIC(12,2), nn NUMERIC, t TEXT, "
      "vc VARCHAR(5), bc CHAR(3), d DATE, ts TIMESTAMP, ts3 TIMESTAMP(3), j JSONB, b BOOLEAN)";
  const std::string bulk_table = table + "_bulk";
  auto dec = [](std::string digits) { return Json{{"$tq_decimal", std::move(digits)}}; };
  auto row = [](int id, std::vector<std::pair<std::string, Json>> values) {
    Json r = Json::object();
    r["id"] = id;
    for (const char* c : {"i4", "i2", "f8", "n", "nn", "t", "vc", "bc", "d", "ts", "ts3", "j", "b"}) r[c] = nullptr;
    for (auto& [c, v] : values) r[c] = std::move(v);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<Json> rows;
    std::size_t failing;
    // Made into COPY data ahead of the write.
    bool read_ahead = true;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"binary",
       {row(1, {{"i4", 2147483647},
                {"i2", -32768},
                {"f8", -0.0},
                {"n", dec("12.345")},
                {"nn", dec("-0.00")},
                {"t", "tab\there\nnew \\N \\ \u00e9 \U0001F600"},
                {"vc", "abcde   "},
                {"bc", "a"},
                {"d", "0001-01-01"},
                {"ts", "2024-02-29T23:59:59.5"},
                {"ts3", "2024-01-01 00:00:00.1235"},
                {"j", Json{{"$tq_json", " {\"b\": [1, 2.50, null], \"a\": \"x\"} "}}},
                {"b", true}}),
        row(2, {{"i4", -5},
                {"i2", 7},
                {"f8", 1e300},
                {"n", 42},
                {"nn", dec("12345678901234567890.123456789")},
                {"t", ""},
                {"bc", "xyz"},
                {"d", "9999-12-31"},
                {"ts", "9999-12-31 23:59:59.999999"},
                {"ts3", "2024-1-5"},
                {"j", Json{{"k", Json::array({1, "two"})}}},
                {"b", false}}),
        row(3, {}),
        row(4, {{"f8", std::numeric_limits<std::uint64_t>::max()},
                {"n", dec("-9999999999.99")},
                {"nn", dec("100000000")},
                {"vc", "\u00e9"},
                {"bc", "ab "},
                {"d", "2024-2-9"},
                {"ts", "2024-01-01 1:2:3"},
                {"ts3", "2024-05-01T10:20:30"},
                {"j", Json{{"$tq_json", "[]"}}}}),
        row(5, {{"f8", 0.1}, {"n", dec("-0.5")}, {"nn", dec("5.")}, {"ts", "2000-01-01"}}),
        row(6, {{"n", dec("+.5")}, {"nn", dec("0.0001")}, {"ts", "1999-12-31 23:59:59.000001"}}),
        row(7, {{"nn", dec("-10000.00010")}, {"i4", -2147483648}, {"i2", 32767}})},
       0});
  // Digits beyond microseconds and a leap second: the chunk goes as text, read by the server.
  cases.push_back({"text",
                   {row(11, {{"ts", "2024-01-01 10:00:00.123456789"}, {"nn", dec("1.5")}}),
                    row(12, {{"ts3", "2016-12-31 23:59:60"}, {"d", "2024-03-01"}})},
                   0});
  // Out of the column's range: the COPY fails and each row gets its own outcome.
  cases.push_back({"by statement",
                   {row(21, {{"i4", 1}}), row(22, {{"i4", std::int64_t{3000000000}}}), row(23, {{"i2", 40000}}),
                    row(24, {{"i2", 2}})},
                   2});
  // A text for an integer column: COPY would read it where a statement refuses it.
  cases.push_back({"a text for an integer", {row(31, {{"i4", 5}}), row(32, {{"i4", "6"}}), row(33, {{"i2", 7}})}, 1, false});
  const std::string ahead_table = table + "_ahead";
  ASSERT_TRUE(exec("CREATE TABLE " + table + columns).ok());
  ASSERT_TRUE(exec("CREATE TABLE " + bulk_table + columns).ok());
  ASSERT_TRUE(exec("CREATE TABLE " + ahead_table + columns).ok());
  auto notes = std::make_shared<ColumnTypeNotes>();
  auto ahead_spec = [&](std::vector<Json> rows) {
    TableWriteSpec s = spec("insert", std::move(rows), "skip");
    s.table = ahead_table;
    s.column_notes = notes;
    prepare_table_write(s);
    return s;
  };
  {
    // Nothing is made ahead before a write of these columns has found their types.
    TableWriteSpec first = ahead_spec({row(1000, {}), row(1001, {})});
    ASSERT_EQ(first.prepared.groups.size(), 1u);
    EXPECT_FALSE(first.prepared.groups[0].values);
    ASSERT_TRUE(write(std::move(first)).ok());
    ASSERT_TRUE(exec("DELETE FROM " + ahead_table).ok());
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t one_by_one = 0;
    for (const Json& r : c.rows) {
      auto w = write(spec("insert", {r}, "skip"));
      ASSERT_TRUE(w.ok()) << w.error();
      one_by_one += w->written;
    }
    auto bulk = spec("insert", c.rows, "skip");
    bulk.table = bulk_table;
    auto w = write(std::move(bulk));
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->written, one_by_one);
    EXPECT_EQ(w->skipped, c.failing);
    TableWriteSpec ahead = ahead_spec(c.rows);
    ASSERT_EQ(ahead.prepared.groups.size(), 1u);
    EXPECT_EQ(ahead.prepared.groups[0].values != nullptr, c.read_ahead);
    auto wa = write(std::move(ahead));
    ASSERT_TRUE(wa.ok()) << wa.error();
    EXPECT_EQ(wa->written, one_by_one);
    EXPECT_EQ(wa->skipped, c.failing);
  }
  auto by_row = [this](const std::string& t) { return lines("SELECT row_to_json(r)::text FROM " + t + " r ORDER BY id"); };
  const std::vector<std::string> expected = by_row(table);
  EXPECT_EQ(expected.size(), 13u);
  EXPECT_EQ(by_row(bulk_table), expected);
  EXPECT_EQ(by_row(ahead_table), expected);
  (void)exec("DROP TABLE IF EXISTS " + bulk_table);
  (void)exec("DROP TABLE IF EXISTS " + ahead_table);
}

// PostgreSQL rows made into COPY data ahead of their write, where the write cannot send that
// data as made: the column's type changed since the types were found (the rows go as they would
// have without the read-ahead, here by statement), a COPY the server refuses before any row (a
// generated column) and a COPY that fails after its rows (a view) leave the rows to statements.
// Every row is counted once and stored as a statement stores it.
TEST_P(TableWriterTest, PostgresRowsReadAheadFallBackToThePlainWrite) {
  if (dialect != "postgresql") GTEST_SKIP() << "only PostgreSQL makes COPY data ahead";
  const std::string view = table + "_v", generated = table + "_g";
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id BIGINT PRIMARY KEY, f DOUBLE PRECISION)").ok());
  ASSERT_TRUE(exec("CREATE VIEW " + view + " AS SELECT id, f FROM " + table).ok());
  ASSERT_TRUE(exec("CREATE TABLE " + generated +
                   " (id BIGINT PRIMARY KEY, f DOUBLE PRECISION, g DOUBLE PRECISION GENERATED ALWAYS AS (f * 2) STORED)")
                  .ok());
  auto notes = std::make_shared<ColumnTypeNotes>();
  auto ahead_spec = [&](const std::string& target, std::vector<Json> rows) {
    TableWriteSpec s = spec("insert", std::move(rows), "skip");
    s.table = target;
    s.column_notes = notes;
    prepare_table_write(s);
    return s;
  };
  auto f = [](int id, double v) { return Json{{"id", id}, {"f", v}}; };
  auto g = [](int id, double v) { return Json{{"id", id}, {"f", v}, {"g", v}}; };
  // The first writes find the types of the columns.
  struct First {
    std::string target;
    std::vector<Json> rows;
    std::size_t written;
  };
  for (const First& first : {First{table, {f(1, 0.25), f(2, 1.0)}, 2}, First{view, {f(3, 0.25), f(4, 1.0)}, 2},
                             First{generated, {g(1, 1.0), g(2, 2.0)}, 0}}) {
    auto w = write(ahead_spec(first.target, first.rows));
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->written, first.written);
  }
  struct Case {
    const char* what;
    std::string target;
    std::string before_write;
    std::vector<Json> rows;
    std::size_t written;
  };
  const std::vector<Case> cases = {
      {"a view takes no COPY", view, "", {f(7, 7.0), f(8, 8.0)}, 2},
      {"a generated column refuses COPY", generated, "", {g(3, 3.0), g(4, 4.0)}, 0},
      // A double's binary form would be read as the bits of a bigint; a statement rounds it.
      {"the column's type changed", table,
       "DROP VIEW " + view + "; ALTER TABLE " + table + " ALTER f TYPE BIGINT; CREATE VIEW " + view +
           " AS SELECT id, f FROM " + table,
       {f(5, 1.5), f(6, -2.25)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableWriteSpec ahead = ahead_spec(c.target, c.rows);
    ASSERT_EQ(ahead.prepared.groups.size(), 1u);
    ASSERT_TRUE(ahead.prepared.groups[0].values);
    if (!c.before_write.empty()) {
      ASSERT_TRUE(exec(c.before_write).ok());
    }
    auto w = write(std::move(ahead));
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->written, c.written);
    EXPECT_EQ(w->skipped, c.rows.size() - c.written);
  }
  EXPECT_EQ(lines("SELECT id, f FROM " + table + " ORDER BY id"),
            (std::vector<std::string>{"1|0", "2|1", "3|0", "4|1", "5|2", "6|-2", "7|7", "8|8"}));
  EXPECT_EQ(lines("SELECT count(*) FROM " + generated), std::vector<std::string>{"0"});
  (void)exec("DROP VIEW IF EXISTS " + view);
  (void)exec("DROP TABLE IF EXISTS " + generated);
}

TEST_P(TableWriterTest, PostgresMerge) {
  if (dialect != "postgresql") {
    auto r = write(spec("merge", {rec(1, "a")}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("MERGE is not available on ")) << r.error();
    return;
  }
  create_table();
  ASSERT_TRUE(write(spec("insert", {rec(1, "a")})).ok());
  auto m = write(spec("merge", {rec(1, "A", Json{{"$tq_decimal", "2.50"}}), rec(2, "b")}));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(contents(), (std::vector<std::string>{"1|A|2.50", "2|b|NULL"}));
  auto none = spec("merge", {rec(3, "c")});
  none.key_fields.reset();
  none.merge_condition = "  ";
  auto n = write(std::move(none));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "MERGE needs a condition or at least one key column");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TableWriterTest, ::testing::Values("postgresql", "mysql", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::db::sql_write
