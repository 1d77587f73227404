// The table writer on ODBC: parameters made from write values, the statements per dialect
// (seen through a recording session, for databases that cannot run here) and writes through
// the real PostgreSQL and SQLite drivers, checked by the table contents afterwards.
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "db/db_servers.h"
#include "db/drained_query.h"
#include "db/sql_write/odbc_statements.h"
#include "db/sql_write/table_writer.h"
#include "engine/runtime_fixture.h"
#include "runtime/blocking_pool.h"
#include "support/temp_dir.h"

namespace velmora::db::sql_write {
namespace {

using json::Json;

// Narrows each element of the text to one char, so a comparison through it means something for
// ASCII content only, which is what the cases here use.
std::string wide_text(const OdbcParameter& p) { return std::string(p.text.begin(), p.text.end()); }

TEST(OdbcParamTest, ValuesBecomeParametersByShape) {
  struct Case {
    Json value;
    short c_type, sql_type;
    std::uint64_t size;
    // The scale of a decimal or the fractional-second digits of a timestamp. A fraction of three
    // digits is still described with 6, one of nine digits with 9.
    short digits;
    std::string text;  // the text sent, for text kinds
  };
  // One character past 4000, where the type changes from SQL_WVARCHAR to SQL_WLONGVARCHAR. The
  // case with exactly 4000 characters holds the other side of that limit.
  const std::string long_text(4001, 'x');
  // A tag object is unwrapped only when it holds a string: "-007.50" becomes a decimal of
  // precision 3 and scale 2, while {"$tq_decimal":5} is sent as its own 17 characters of JSON.
  // Dates are just as strict: spaces around a plain date are accepted, but an unpadded month or a
  // zone offset leaves the value a text, sent with its spaces.
  const Case cases[] = {
      {nullptr, SQL_C_CHAR, SQL_VARCHAR, 1, 0, ""},
      {true, SQL_C_BIT, SQL_BIT, 0, 0, ""},
      {-42, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, ""},
      {0.5, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, ""},
      // Beyond the signed range: exact digits as a decimal, never a double.
      {Json(18446744073709551615ull), SQL_C_WCHAR, SQL_DECIMAL, 20, 0, "18446744073709551615"},
      {"2024-05-01 10:20:30.123", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 0, 6, ""},
      {"2024-05-01T10:20:30.123456789", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 0, 9, ""},
      {" 2024-05-01 ", SQL_C_TYPE_DATE, SQL_TYPE_DATE, 0, 0, ""},
      {"2024-5-1", SQL_C_WCHAR, SQL_WVARCHAR, 8, 0, "2024-5-1"},
      {" 2024-05-01T10:20:30+02:00", SQL_C_WCHAR, SQL_WVARCHAR, 26, 0, " 2024-05-01T10:20:30+02:00"},
      {"", SQL_C_WCHAR, SQL_WVARCHAR, 0, 0, ""},
      {std::string(4000, 'x'), SQL_C_WCHAR, SQL_WVARCHAR, 4000, 0, std::string(4000, 'x')},
      {long_text, SQL_C_WCHAR, SQL_WLONGVARCHAR, 4001, 0, long_text},
      {Json{{"$tq_decimal", "-007.50"}}, SQL_C_WCHAR, SQL_DECIMAL, 3, 2, "-007.50"},
      {Json{{"$tq_json", " [1, 2] "}}, SQL_C_WCHAR, SQL_WVARCHAR, 8, 0, " [1, 2] "},
      {Json{{"$tq_decimal", 5}}, SQL_C_WCHAR, SQL_WVARCHAR, 17, 0, R"({"$tq_decimal":5})"},
      {Json{{"a", 1}, {"b", "x"}}, SQL_C_WCHAR, SQL_WVARCHAR, 15, 0, R"({"a":1,"b":"x"})"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because two of the cases hold about 4000, which would flood a failure
    // message.
    SCOPED_TRACE(json::to_compact(c.value).substr(0, 60));
    const OdbcParameter p = to_odbc_param(c.value);
    EXPECT_EQ(p.c_type, c.c_type);
    EXPECT_EQ(p.sql_type, c.sql_type);
    EXPECT_EQ(p.column_size, c.size);
    EXPECT_EQ(p.decimal_digits, c.digits);
    // Only wide parameters are compared by text; for null and the fixed-size kinds the text in the
    // case is a filler.
    if (p.c_type == SQL_C_WCHAR) {
      EXPECT_EQ(wide_text(p), c.text);
    }
  }
  SQL_TIMESTAMP_STRUCT ts{};
  // date_time holds the bytes of an ODBC struct, so they are copied into a typed one before the
  // fields are read. The copy happens in the same expression because the parameter is a temporary.
  // The fraction counts nanoseconds, so .123 reads as 123000000.
  std::memcpy(&ts, to_odbc_param("2024-05-01 10:20:30.123").date_time, sizeof ts);
  EXPECT_EQ(std::tuple(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction),
            std::tuple(2024, 5, 1, 10, 20, 30, 123000000u));
  // Null travels in the indicator; the character type and size 1 expected for it above do not mark
  // it as null.
  EXPECT_EQ(to_odbc_param(nullptr).indicator, SQL_NULL_DATA);
  // A text column described by the driver keeps a date-looking text as written.
  const OdbcParameter kept = to_odbc_param(" 2024-05-01", SQL_VARCHAR);
  EXPECT_EQ(kept.sql_type, SQL_WVARCHAR);
  EXPECT_EQ(wide_text(kept), " 2024-05-01");
  // The type the driver describes decides here: the text that stays a string for SQL_VARCHAR
  // becomes a date for SQL_TYPE_DATE.
  EXPECT_EQ(to_odbc_param("2024-05-01", SQL_TYPE_DATE).sql_type, SQL_TYPE_DATE);
}

TEST(OdbcParamTest, DecimalShapesAndKeyTexts) {
  // Leading zeros of the whole part do not count, but all digits after the point do: "-007.5" has
  // 2 digits with 1 after the point, "0.000" has 3 and 3. A lone "0" still has precision 1, and
  // signs are left out even when doubled, so "+-12" gives 2 and 0.
  const std::tuple<const char*, std::uint64_t, short> shapes[] = {
      {"12.50", 4, 2}, {"-007.5", 2, 1}, {"0", 1, 0}, {"0.000", 3, 3}, {".5", 1, 1}, {"+-12", 2, 0}};
  for (const auto& [text, precision, scale] : shapes) {
    const DecimalShape s = decimal_shape(text);
    EXPECT_EQ(std::pair(s.precision, s.scale), std::pair(precision, scale)) << text;
  }
  // A text becomes a number only when all of it is an optional sign and digits that fit a signed
  // 64-bit integer. 9223372036854775808 is one past the maximum and stays text, as do the empty
  // text, a lone sign and " 42" with its leading space.
  const std::pair<const char*, Json> keys[] = {{"42", 42},
                                               {"+7", 7},
                                               {"-0", 0},
                                               {"-9223372036854775808", INT64_MIN},
                                               {"9223372036854775808", "9223372036854775808"},
                                               {"12.5", "12.5"},
                                               {"", ""},
                                               {" 42", " 42"},
                                               {"-", "-"},
                                               {"+-1", "+-1"}};
  for (const auto& [text, want] : keys) EXPECT_EQ(key_text_to_json(text), want) << text;
}

TEST(OdbcParamTest, OnlyAMissingTableReadsAsAbsent) {
  // HY000 is a general state, so for that text the native code or the message has to tell the
  // missing table. A closed connection or a refused permission must not read as absent: it says
  // nothing about whether the table exists.
  const std::pair<const char*, bool> texts[] = {
      {"State: 42P01, Native error: 7, Message: ERROR: relation \"t\" does not exist", true},
      {"State: 42S02, Native error: 942, Message: ORA-00942", true},
      {"State: HY000, Native error: 1, Message: no such table: t (1)", true},
      {"State: IX000, Native error: -206, Message: table not in the database", true},
      {"State: 08S01, Native error: 0, Message: server closed the connection", false},
      {"State: 42501, Native error: 1, Message: permission denied for table t", false},
  };
  for (const auto& [text, missing] : texts) EXPECT_EQ(odbc_table_missing(text), missing) << text;
}

// Records each statement and answers from a script: counts for counted statements, texts for
// value queries and output parameters.
class RecordingSession final : public StatementSession {
 public:
  SqlStyle style() const override { return SqlStyle::odbc; }
  // The smallest limit there can be for a binding statement. The logs expected below show one row
  // per statement, even where that row alone binds two or three values.
  std::size_t max_parameters() const override { return 1; }
  Result<void> execute_plain(const std::string& sql) override {
    log.push_back("plain " + sql);
    return {};
  }
  Result<std::optional<Json>> execute(const std::string& sql, const std::vector<Json>& params, bool) override {
    log.push_back("exec " + sql + " " + json::to_compact(Json(params)));
    return std::optional<Json>();
  }
  // The statement is logged before the scripted failure, so a refused INSERT still shows in the
  // log and uses up no count. With no counts scripted the answer is one row; a scripted nullopt
  // stands for a driver that gives no count.
  Result<std::optional<std::uint64_t>> execute_counted(const std::string& sql, const std::vector<Json>& params) override {
    log.push_back("count " + sql + " " + json::to_compact(Json(params)));
    if (fail_with_duplicate && sql.starts_with("INSERT")) return make_error("duplicate key");
    if (counts.empty()) return std::optional<std::uint64_t>(1);
    auto c = counts.front();
    counts.pop_front();
    return c;
  }
  Result<std::optional<std::string>> query_text(const std::string& sql, const std::vector<Json>& params) override {
    log.push_back("query " + sql + " " + json::to_compact(Json(params)));
    return next_text();
  }
  Result<std::optional<std::string>> execute_with_output(const std::string& sql,
                                                         const std::vector<Json>& params) override {
    log.push_back("output " + sql + " " + json::to_compact(Json(params)));
    return next_text();
  }
  // Serves both query_text and execute_with_output, so one script answers them in the order the
  // writer asks. A script that has run out and a scripted nullopt look the same to the writer: no
  // value came back.
  std::optional<std::string> next_text() {
    if (texts.empty()) return std::nullopt;
    auto t = texts.front();
    texts.pop_front();
    return t;
  }

  // Entries with parameters hold the kind of call, the SQL and the values as compact JSON, so one
  // comparison checks order, text and binding together.
  std::vector<std::string> log;
  std::deque<std::optional<std::uint64_t>> counts;
  std::deque<std::optional<std::string>> texts;
  bool fail_with_duplicate = false;
};

// Uses "id" as the key column, so a test that needs a write without a key has to reset key_fields.
// The row count is read from s.rows because the rows parameter has been moved from by then.
TableWriteSpec odbc_spec(std::string dialect, std::string mode, std::vector<Json> rows, std::string policy = "stop") {
  TableWriteSpec s;
  s.dialect = std::move(dialect);
  s.table = "t";
  s.mode = std::move(mode);
  s.rows = std::move(rows);
  s.row_count = s.rows.size();
  s.on_constraint_error = std::move(policy);
  s.key_fields = std::vector<std::string>{"id"};
  return s;
}

// Runs the writer directly on the recording session, with no connection and no event loop, so the
// log is complete when this returns.
Result<TableWriteResult> record(RecordingSession& session, TableWriteSpec spec) {
  return write_records(session, spec, WriteClock::now());
}

TEST(OdbcStatementTest, GeneratedKeysByDialect) {
  {
    RecordingSession s;
    // One answer is enough: only the row without ID asks for its key through the output parameter,
    // and the two rows that bring an ID are plain counted inserts.
    s.texts = {"17"};
    auto spec = odbc_spec("oracle", "insert", {Json{{"name", "a"}}, Json{{"ID", 5}, {"name", "b"}},
                                               Json{{"ID", Json{{"$tq_decimal", "6"}}}, {"name", "c"}}});
    spec.generated_key_column = "ID";
    auto r = record(s, std::move(spec));
    ASSERT_TRUE(r.ok()) << r.error();
    // The keys come back as numbers from three sources: the text "17" of the output parameter, the
    // 5 in its row, and the 6 inside a tagged decimal text.
    EXPECT_EQ(r->generated_keys, (std::vector<Json>{17, 5, 6}));
    EXPECT_EQ(s.log, (std::vector<std::string>{
                         R"(output BEGIN INSERT INTO t (name) VALUES (?) RETURNING ID INTO ?; END; ["a"])",
                         R"(count INSERT INTO t (ID, name) VALUES (?, ?) [5,"b"])",
                         R"(count INSERT INTO t (ID, name) VALUES (?, ?) [{"$tq_decimal":"6"},"c"])"}));
  }
  {
    // SERIAL first, then BIGSERIAL; "0" from both is no key.
    RecordingSession s;
    // Each row takes two answers, since a "0" from the first lookup leads to the second. The first
    // row ends with 123, the second gets "0" twice and reports null.
    s.texts = {"0", "123", "0", "0"};
    auto spec = odbc_spec("informix", "insert", {Json{{"name", "a"}}, Json{{"name", "b"}}});
    spec.generated_key_column = "id";
    auto r = record(s, std::move(spec));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->generated_keys, (std::vector<Json>{123, nullptr}));
    // Three statements per row: the INSERT and both lookups.
    ASSERT_EQ(s.log.size(), 6u);
    EXPECT_EQ(s.log[1], "query SELECT DBINFO('sqlca.sqlerrd1') FROM systables WHERE tabid = 1 []");
    EXPECT_EQ(s.log[2], "query SELECT DBINFO('bigserial') FROM systables WHERE tabid = 1 []");
  }
  {
    // A key the database computes cannot be read back on generic ODBC; under skip the batch goes on.
    RecordingSession s;
    auto spec = odbc_spec("odbc", "insert", {Json{{"id", 1}, {"name", "a"}}, Json{{"name", "b"}}}, "skip");
    spec.generated_key_column = "id";
    // The first row does carry an id, but the function replaces that value, so its key is as
    // unknown as that of the second row, which has none.
    spec.db_functions = DbFunctions{{"id", "seq.nextval"}};
    auto r = record(s, std::move(spec));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->written, 0u);
    EXPECT_EQ(r->skipped, 2u);
    // The refusal comes before any INSERT is sent, so no row is stored whose key could not be
    // reported.
    EXPECT_TRUE(s.log.empty());
    // Under stop the same refusal ends the write and becomes its error, where skip only counted
    // the rows.
    auto stop = odbc_spec("odbc", "insert", {Json{{"name", "b"}}});
    stop.generated_key_column = "id";
    auto e = record(s, std::move(stop));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(),
              "SinkDB row error: generated keys: generic ODBC has no portable way to read a key generated by the "
              "database. Put the value of 'id' in the row, or use the Oracle or Informix dialect");
  }
}

TEST(OdbcStatementTest, UpsertAsksWhenTheCountDoesNotProveTheRow) {
  const std::string update = R"(count UPDATE t SET name = ? WHERE id = ? ["n",1])";
  const std::string probe = R"(query SELECT 1 FROM t WHERE id = ? [1])";
  const std::string insert = R"(count INSERT INTO t (id, name) VALUES (?, ?) [1,"n"])";
  // count is what the UPDATE reports, probe_answer what the SELECT 1 gives back, and log how far
  // the sequence of update, probe and insert must go.
  struct Case {
    std::optional<std::uint64_t> count;
    std::optional<std::string> probe_answer;
    std::vector<std::string> log;
  };
  // No count and a count of 0 are handled alike: neither proves that the row exists, so the probe
  // decides between being done and inserting. Going straight from 0 to the INSERT would hit a
  // duplicate key on a row that was there but did not change.
  const Case cases[] = {
      {1, std::nullopt, {update}},
      // A driver that counts changed rows says 0 for a row written again unchanged.
      {0, "1", {update, probe}},
      {0, std::nullopt, {update, probe, insert}},
      {std::nullopt, "1", {update, probe}},
      {std::nullopt, std::nullopt, {update, probe, insert}},
  };
  for (const Case& c : cases) {
    RecordingSession s;
    // The single count answers the UPDATE. An INSERT that follows finds the script empty and gets
    // the default of one row.
    s.counts = {c.count};
    if (c.probe_answer) s.texts = {c.probe_answer};
    auto r = record(s, odbc_spec("odbc", "upsert", {Json{{"id", 1}, {"name", "n"}}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->written, 1u);
    EXPECT_EQ(s.log, c.log);
  }
  // Only key columns: probe, then INSERT when absent; an existing row reports its key.
  RecordingSession keys_only;
  // In the order they are asked for: the probe for id 1 finds nothing, the lookup after its INSERT
  // gives 5, the probe for id 2 finds a row, and the serial_no of that row reads as 41.
  keys_only.texts = {std::nullopt, "5", "1", "41"};
  auto spec = odbc_spec("informix", "upsert", {Json{{"id", 1}}, Json{{"id", 2}}});
  spec.generated_key_column = "serial_no";
  auto k = record(keys_only, std::move(spec));
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->generated_keys, (std::vector<Json>{5, 41}));
  EXPECT_EQ(keys_only.log,
            (std::vector<std::string>{R"(query SELECT 1 FROM t WHERE id = ? [1])",
                                      R"(count INSERT INTO t (id) VALUES (?) [1])",
                                      "query SELECT DBINFO('sqlca.sqlerrd1') FROM systables WHERE tabid = 1 []",
                                      R"(query SELECT 1 FROM t WHERE id = ? [2])",
                                      R"(query SELECT serial_no FROM t WHERE id = ? [2])"}));
  RecordingSession no_key;
  auto nk = odbc_spec("odbc", "upsert", {Json{{"id", 1}}});
  nk.key_fields.reset();
  auto e = record(no_key, std::move(nk));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "SinkDB row error: UPSERT needs at least one key column");
}

TEST(OdbcStatementTest, MergeOnOracleAndElsewhere) {
  RecordingSession s;
  auto spec = odbc_spec("oracle", "merge", {Json{{"id", 1}, {"name", "a"}, {"at", "x"}}});
  // The marker takes the place of $VALUE inside the function text, so "x" is still bound as a
  // parameter, third in column order.
  spec.db_functions = DbFunctions{{"at", "TO_DATE($VALUE, 'YYYY')"}};
  auto r = record(s, spec);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0],
            "count MERGE INTO t target USING (SELECT ? AS id, ? AS name, TO_DATE(?, 'YYYY') AS at FROM DUAL) source ON "
            "(target.id = source.id) WHEN MATCHED THEN UPDATE SET name = source.name, at = source.at WHEN NOT MATCHED "
            R"(THEN INSERT (id, name, at) VALUES (source.id, source.name, source.at) [1,"a","x"])");
  // The condition is trimmed and takes the place of the comparison on the key columns.
  spec.merge_condition = "  target.name = source.name ";
  // The session is used again, so the log is emptied to make entry 0 the new statement.
  s.log.clear();
  ASSERT_TRUE(record(s, spec).ok());
  EXPECT_NE(s.log[0].find("ON (target.name = source.name) WHEN"), std::string::npos) << s.log[0];
  // A blank condition counts as none. With the keys gone as well, nothing is left to match rows
  // on.
  spec.merge_condition = " ";
  spec.key_fields.reset();
  auto none = record(s, spec);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "SinkDB row error: MERGE needs a condition or at least one key column");

  // Elsewhere a merge is the upsert, and a condition of one's own is refused before anything runs.
  RecordingSession informix;
  auto inf = odbc_spec("informix", "merge", {Json{{"id", 1}, {"name", "a"}}});
  // Says the same as the match on the key would, and is refused all the same: the presence of a
  // condition counts, not its content.
  inf.merge_condition = "target.id = source.id";
  auto refused = record(informix, inf);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "a custom MERGE ON condition is supported on Oracle and PostgreSQL; on Informix MERGE works on the key "
            "columns (leave the condition empty)");
  EXPECT_TRUE(informix.log.empty());
  // Without a condition the write goes through. No counts are scripted, so the UPDATE reports one
  // row and neither probe nor INSERT follows.
  inf.merge_condition.reset();
  ASSERT_TRUE(record(informix, inf).ok());
  EXPECT_EQ(informix.log, std::vector<std::string>{R"(count UPDATE t SET name = ? WHERE id = ? ["a",1])"});
}

TEST(OdbcStatementTest, RowPolicyAndRowsWithoutColumns) {
  RecordingSession s;
  s.fail_with_duplicate = true;
  // Both INSERTs fail as duplicates and make up the whole failed count, so the row without columns
  // is neither failed nor written. Under ignore the write as a whole still succeeds.
  auto r = record(s, odbc_spec("odbc", "insert", {Json{{"id", 1}}, Json::object(), Json{{"id", 2}}}, "ignore"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->failed, 2u);
  EXPECT_EQ(r->written, 0u);
  // A bad column name ends the whole write whatever the policy.
  auto bad = record(s, odbc_spec("odbc", "insert", {Json{{"id", 1}, {"a; DROP TABLE t", 1}}}, "skip"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("invalid column/key name ")) << bad.error();
}

// Against the drivers scripts/test-services.sh registers.
std::string odbc_env(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null. Unset and
  // empty variables therefore look the same to the caller.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs each test once per driver name, which GetParam returns. SetUp opens the connection and
// picks a table name but creates no table: each test creates it with the columns it needs, and
// TearDown drops it before closing the connection.
class OdbcWriterTest : public engine::test::RuntimeFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // An assertion and not a skip, so a machine without the drivers shows failures instead of a
    // run that tested nothing.
    ASSERT_FALSE(odbc_env("ODBCSYSINI").empty() || odbc_env("VELMORA_ODBC_PG_DRIVER").empty())
        << "the ODBC drivers are not set up: source scripts/test-services.sh start";
    std::string cs;
    if (GetParam() == "postgresql") {
      auto pg = db::test::db_server_from_env("VELMORA_PG_");
      ASSERT_TRUE(pg) << "the database test peers are not running: source scripts/test-services.sh start";
      // The braces keep a character such as ; inside the driver name or the password from ending
      // that attribute of the connection string.
      cs = "Driver={" + odbc_env("VELMORA_ODBC_PG_DRIVER") + "};Server=" + pg->host + ";Port=" + pg->port +
           ";Database=" + pg->database + ";UID=" + pg->user + ";PWD={" + pg->password + "};BoolsAsChar=0;";
    } else {
      // The database file lies in the temporary directory of this fixture, so each SQLite test
      // starts with an empty database.
      cs = "Driver={" + odbc_env("VELMORA_ODBC_SQLITE_DRIVER") + "};Database=" + (dir.path() / "w.db").string() + ";";
    }
    DbConnectSpec s;
    s.dialect = "odbc";
    s.connect_timeout = 5;
    s.max_connections = 2;
    s.target.dialect = "odbc";
    s.target.odbc_connection_string = cs;
    auto c = run(open_db_connection(s));
    ASSERT_TRUE(c.ok()) << c.error();
    conn.emplace(*c);
    std::random_device rd;
    // The PostgreSQL database is shared between tests and runs, so a random name keeps their
    // tables apart.
    table = "ow" + std::to_string(rd() % 1000000000);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no connection yet. The
    // result of the drop is ignored because a test can fail before it has created its table.
    if (!conn) return;
    (void)exec("DROP TABLE " + table);
    run(conn->close());
  }
  bool pg() const { return GetParam() == "postgresql"; }
  Result<void> exec(const std::string& sql) { return run(run_labelled_sql(*conn, sql, "SQL")); }
  // Renders each row as text with the type of each value, such as "id=Int:2 | name=String:b", so a
  // comparison catches a wrong type as well as a wrong value. A query error is recorded as a
  // failure, but the caller still gets the rows read so far.
  std::vector<std::string> lines(const std::string& sql) {
    auto d = run(db::test::drain_query(*conn, sql, {}));
    EXPECT_EQ(d.error, "");
    std::vector<std::string> out;
    for (const plan::Row& r : d.rows) out.push_back(db::test::show_row(r));
    return out;
  }
  // Ordered by id because the result is compared as a list, and without ORDER BY the database may
  // return rows in any order.
  std::vector<std::string> contents() { return lines("SELECT id, name, amount FROM " + table + " ORDER BY id"); }
  TableWriteSpec spec(std::string mode, std::vector<Json> rows, std::string policy = "stop") {
    TableWriteSpec s = odbc_spec("odbc", std::move(mode), std::move(rows), std::move(policy));
    s.table = table;
    return s;
  }
  Result<TableWriteResult> write(TableWriteSpec s) { return run(write_table_rows(*conn, std::move(s), WriteClock::now())); }
  // The amount is part of the record even when it is not given: it is then null, and an upsert or
  // merge of such a record overwrites a stored amount with null.
  static Json rec(int id, Json name, Json amount = nullptr) {
    return Json{{"id", id}, {"name", std::move(name)}, {"amount", std::move(amount)}};
  }

  // Declared before conn and so destroyed after it: the SQLite file in this directory must outlive
  // the connection.
  velmora::test::TempDir dir;
  std::optional<DbConnection> conn;
  std::string table;
};

TEST_P(OdbcWriterTest, EveryModeLeavesTheTableAsWritten) {
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(200), amount NUMERIC(10,2))").ok());
  // Mixes a quote, a statement end, comment starts and a backtick. It can come back unchanged only
  // if the value never becomes part of the SQL.
  const std::string hostile = "x'); DROP TABLE t; -- \"`;/*";
  auto first = write(spec("insert", {rec(1, hostile, Json{{"$tq_decimal", "12.50"}}), rec(2, "b"), rec(3, nullptr)}));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->written, 3u);
  // SQLite keeps a numeric text in a NUMERIC column as a number of its own.
  const std::string amount = pg() ? "Decimal:12.50" : "Float:12.5";
  EXPECT_EQ(contents(), (std::vector<std::string>{"id=Int:1 | name=String:" + hostile + " | amount=" + amount,
                                                  "id=Int:2 | name=String:b | amount=Null:",
                                                  "id=Int:3 | name=Null: | amount=Null:"}));
  // A duplicate under skip leaves out only that row; under stop the rows before it stay.
  auto skip = write(spec("insert", {rec(4, "d"), rec(1, "dup"), rec(5, "e")}, "skip"));
  ASSERT_TRUE(skip.ok()) << skip.error();
  EXPECT_EQ(skip->written, 2u);
  EXPECT_EQ(skip->skipped, 1u);
  // Row 6 goes in before the duplicate 2 stops the write, and 7 is not reached. The delete further
  // down removes 6, and the final contents show no 7.
  auto stop = write(spec("insert", {rec(6, "f"), rec(2, "dup"), rec(7, "g")}));
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(stop.error().starts_with("SinkDB row error: ODBC emitted an error calling 'SQLExecute'")) << stop.error();
  // Upsert twice with the same values: the second run updates rows it finds unchanged.
  for (int pass = 0; pass < 2; ++pass) {
    auto up = write(spec("upsert", {rec(2, "B", Json{{"$tq_decimal", "1.05"}}), rec(8, "h")}));
    ASSERT_TRUE(up.ok()) << up.error();
    EXPECT_EQ(up->written, 2u);
  }
  // No row has id 99, yet both records count as written: for an update the count says how many
  // records were carried out, not how many rows changed. Row 3 is given without an amount, so that
  // column is not touched.
  auto upd = write(spec("update", {Json{{"id", 3}, {"name", "C"}}, Json{{"id", 99}, {"name", "none"}}}));
  ASSERT_TRUE(upd.ok()) << upd.error();
  EXPECT_EQ(upd->written, 2u);
  ASSERT_TRUE(write(spec("delete", {Json{{"id", 4}}, Json{{"id", 5}}, Json{{"id", 6}}})).ok());
  // Row 1 exists and row 9 does not, so both branches run. The null amount from rec replaces the
  // 12.50 of row 1.
  auto merged = write(spec("merge", {rec(1, "A"), rec(9, "i")}));
  ASSERT_TRUE(merged.ok()) << merged.error();
  const std::string b_amount = pg() ? "Decimal:1.05" : "Float:1.05";
  EXPECT_EQ(contents(), (std::vector<std::string>{"id=Int:1 | name=String:A | amount=Null:",
                                                  "id=Int:2 | name=String:B | amount=" + b_amount,
                                                  "id=Int:3 | name=String:C | amount=Null:",
                                                  "id=Int:8 | name=String:h | amount=Null:",
                                                  "id=Int:9 | name=String:i | amount=Null:"}));
  if (pg()) {
    // An empty list of rows must still empty the table.
    auto truncate = write(spec("truncate_insert", {}));
    ASSERT_TRUE(truncate.ok()) << truncate.error();
    EXPECT_TRUE(contents().empty());
  }
}

TEST_P(OdbcWriterTest, NamesThatBreakOutAreRefusedAndKeysComeFromTheRow) {
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(200), amount NUMERIC(10,2))").ok());
  // The bad name is a data column and not a key, so each of these modes has to check the field
  // names of the record itself. They run under skip, where a mere row error would have been
  // counted and passed over.
  for (const char* mode : {"insert", "upsert", "update", "merge"}) {
    auto r = write(spec(mode, {Json{{"id", 1}, {"name) VALUES (1); DROP TABLE x; --", "v"}}}, "skip"));
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_TRUE(r.error().starts_with("invalid column/key name \"")) << r.error();
  }
  auto t = spec("insert", {rec(1, "a")});
  t.table = table + "; DROP TABLE x";
  auto bad_table = write(std::move(t));
  ASSERT_FALSE(bad_table.ok());
  EXPECT_TRUE(bad_table.error().starts_with("invalid table name ")) << bad_table.error();
  EXPECT_TRUE(contents().empty());

  auto keyed = spec("insert", {rec(10, "a"), rec(11, "b")});
  // Both rows bring their id, so the keys are taken from the rows and nothing has to be read back
  // from the database.
  keyed.generated_key_column = "id";
  auto k = write(std::move(keyed));
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->generated_keys, (std::vector<Json>{10, 11}));
  auto unkeyed = spec("insert", {Json{{"name", "c"}}});
  unkeyed.generated_key_column = "id";
  auto u = write(std::move(unkeyed));
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(u.error().starts_with("SinkDB row error: generated keys: generic ODBC has no portable way")) << u.error();

  // The identity lookup of master-detail flows reads a key back the same way.
  auto found = run(lookup_identity_odbc(*conn, "SELECT id FROM " + table + " WHERE name = ?", {"b"}));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, std::optional<Json>(11));
  // No match is a success without a value, which keeps it apart from the failed query that
  // follows.
  auto none = run(lookup_identity_odbc(*conn, "SELECT id FROM " + table + " WHERE name = ?", {"zz"}));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  auto broken = run(lookup_identity_odbc(*conn, "SELECT nothing FROM " + table, {}));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("identity map lookup failed: ODBC emitted an error")) << broken.error();

  // k and n are not columns of the table: with custom SQL the field names only have to match the
  // placeholders. The quote, semicolon and dashes in the value test that it is bound.
  auto custom = spec("insert", {Json{{"k", 20}, {"n", "it's; -- x"}}});
  custom.custom_sql = *compile_custom_sql("INSERT INTO " + table + " (id, name) VALUES ({k}, {n})");
  ASSERT_TRUE(write(std::move(custom)).ok());
  EXPECT_EQ(lines("SELECT name FROM " + table + " WHERE id = 20"), std::vector<std::string>{"name=String:it's; -- x"});
}

TEST_P(OdbcWriterTest, TextsKeepTheirTypeAndNumbersTheirDigits) {
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, label VARCHAR(40), d DATE, ts TIMESTAMP" +
                   ", big NUMERIC(20,0))")
                  .ok());
  // Date-like texts go to a VARCHAR, a DATE and a TIMESTAMP column in one row, so the result has
  // to follow the column and not the look of the text. The value for big is the largest unsigned
  // 64-bit integer, which fits no signed integer parameter.
  auto w = write(spec("insert", {Json{{"id", 1},
                                      {"label", "2024-05-01T10:20:30.5"},
                                      {"d", "2024-05-01"},
                                      {"ts", "2024-05-01 10:20:30.123456"},
                                      {"big", Json(18446744073709551615ull)}}}));
  ASSERT_TRUE(w.ok()) << w.error();
  // The date-looking text is stored as written.
  EXPECT_EQ(lines("SELECT label FROM " + table), std::vector<std::string>{"label=String:2024-05-01T10:20:30.5"});
  // SQLite keeps a number too large for its integers as a float of its own.
  if (pg()) {
    EXPECT_EQ(lines("SELECT d, ts, big FROM " + table),
              std::vector<std::string>{
                  "d=Date:2024-05-01 | ts=DateTime:2024-05-01 10:20:30.123456 | big=Decimal:18446744073709551615"});
  }
}

TEST_P(OdbcWriterTest, TheTableProbeTellsAbsentFromBroken) {
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER)").ok());
  auto there = run(odbc_table_exists(*conn, table));
  ASSERT_TRUE(there.ok()) << there.error();
  EXPECT_TRUE(*there);
  auto absent = run(odbc_table_exists(*conn, table + "_none"));
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(*absent);
  auto refused = run(odbc_table_exists(*conn, "t WHERE 1 = 1; DROP TABLE " + table + "; --"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("invalid table name ")) << refused.error();
  // The table is still there, so the DROP TABLE inside the refused name did not run.
  EXPECT_TRUE(*run(odbc_table_exists(*conn, table)));
  // Free SQL runs piece by piece, and the first failure names its step.
  auto pre = run(run_labelled_sql(*conn, "INSERT INTO " + table + " VALUES (1);; SELEC 2", "Pre-SQL"));
  ASSERT_FALSE(pre.ok());
  EXPECT_TRUE(pre.error().starts_with("Pre-SQL failed: ODBC emitted an error")) << pre.error();
  EXPECT_EQ(lines("SELECT id FROM " + table), std::vector<std::string>{"id=Int:1"});
}

// Inside a lane transaction the rows stay on the held connection until it commits or rolls back.
TEST_P(OdbcWriterTest, WritesOnAHeldConnectionEndWithTheTransaction) {
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(200), amount NUMERIC(10,2))").ok());
  // The first pass rolls back and the second commits, so the contents after the loop are the ids
  // of the committing pass, 2 and 3.
  for (const bool commit : {false, true}) {
    auto acquired = run(acquire_odbc_connection(conn->odbc()));
    ASSERT_TRUE(acquired.ok()) << acquired.error();
    // ODBC calls block the thread, so the transaction begins and ends on the blocking pool. The
    // connection is moved into the lambda, which has to be mutable so that it can be moved on from
    // there.
    auto begun = run(runtime::run_blocking([c = std::move(*acquired)]() mutable {
      return begin_odbc_transaction(std::move(c));
    }));
    ASSERT_TRUE(begun.ok()) << begun.error();
    // Shared because the calls below and the lambda that ends the transaction each take a copy,
    // which keeps the connection alive while their work runs.
    auto held = std::make_shared<HeldOdbcConnection>();
    held->connection = std::move(*begun);
    auto s = spec("truncate_insert", {rec(commit ? 2 : 1, "a"), rec(3, "c")});
    s.pre_sql = "DELETE FROM " + table;
    auto w = run(write_table_rows_held(held, std::move(s), WriteClock::now()));
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->written, 2u);
    // Works on the same held connection, since on another one the uncommitted row 3 would not be
    // visible. The name 'x' in the final contents shows that it ran inside the transaction.
    ASSERT_TRUE(run(run_labelled_sql_held(held, "UPDATE " + table + " SET name = 'x' WHERE id = 3", "Post-SQL")).ok());
    auto ended = run(runtime::run_blocking([held, commit] { return end_odbc_transaction(*held, commit); }));
    ASSERT_TRUE(ended.ok()) << ended.error();
    // Released only after the transaction has ended, so no open transaction goes along with the
    // connection.
    held->connection.release();
  }
  EXPECT_EQ(contents(), (std::vector<std::string>{"id=Int:2 | name=String:a | amount=Null:",
                                                  "id=Int:3 | name=String:x | amount=Null:"}));
}

// The value is both the parameter and the suffix of the test name, so a new entry may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcWriterTest, ::testing::Values("postgresql", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::db::sql_write
