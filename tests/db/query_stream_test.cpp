/*
 * Runs real statements through query streams on PostgreSQL, MySQL and in-memory SQLite and checks
 * the kind each column value arrives as. A test opens a pooled connection, drains statements into
 * rows plus an error text, compares rows in their show_row form and closes the connection. Other
 * tests look at errors before and during a result, and at streams dropped half-way, after which
 * the pool must still answer. The server tests create tables with random names and drop them at
 * the end.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "engine/runtime_fixture.h"
#include "db/db_servers.h"
#include "db/drained_query.h"
#include "db/query_stream.h"
#include "plan/node_spec.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/show_value.h"

namespace velmora::db {
namespace {

using test::Drained;
using test::drain_query;
using test::show_row;

// Reads ten rows of a long result and drops the stream: the rows read.
asio::awaitable<std::size_t> read_ten_then_stop(DbConnection conn, std::string sql) {
  std::vector<plan::Row> rows;
  auto starting = start_query(conn, std::move(sql), {});
  auto stream = co_await std::move(starting);
  // A failed start counts as 0 rows, so the caller's check for 10 catches it without a separate
  // error path.
  if (!stream) co_return 0;
  // The outcome of the read is ignored, since the row count already tells whether it worked. The
  // stream is destroyed when the coroutine ends, with the rest of the result unread, which is the
  // situation the callers want to test.
  auto reading = (*stream)->next_rows(rows, 10);
  (void)co_await std::move(reading);
  co_return rows.size();
}

// RuntimeFixture supplies run, which drives an awaitable to its end and returns its result, so
// test bodies can stay ordinary synchronous code.
class QueryStreamTest : public engine::test::RuntimeFixture {
 protected:
  // Takes the same route as a configured node: JSON resource, node spec, connection inputs, then
  // the target. A failed open throws because ASSERT macros need a function returning void; the
  // exception ends the test with the connection error as its message.
  DbConnection open(json::Json resource) {
    auto spec = plan::read_node_spec(json::Json{{"resource", std::move(resource)}});
    auto in = read_db_connection_inputs(*spec);
    DbConnectSpec s;
    s.dialect = in.dialect;
    s.connect_timeout = 5;
    s.target = *build_db_target(in, true);
    auto c = run(open_db_connection(s));
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }
  // Returns the rows together with the error text, empty on success, so a test can look at rows
  // that arrived before a failure.
  Drained query(const DbConnection& c, std::string sql, std::vector<plan::Value> binds = {}) {
    return run(drain_query(c, std::move(sql), std::move(binds)));
  }
  // The random suffix keeps runs that share one server from meeting each other's tables.
  static std::string unique_table(const char* stem) {
    std::random_device rd;
    return std::string(stem) + std::to_string(rd() % 1000000000);
  }
};

TEST_F(QueryStreamTest, PostgresValueKinds) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(test::resource_for(pg, "postgresql"));
  std::string t = unique_table("kinds");
  ASSERT_EQ(query(c, "CREATE TABLE " + t +
                         " (i2 int2, i4 int4, i8 int8, n numeric(10,2), nbig numeric, f4 float4, f8 float8, b bool, "
                         "j json, jb jsonb, ts timestamp, tz timestamptz, d date, tm time, u uuid, by bytea, "
                         "tx text, vc varchar(10), ai int4[], at text[], af float8[], e name)")
                .error,
            "");
  ASSERT_EQ(query(c, "INSERT INTO " + t +
                         " VALUES (-32768, 7, -9223372036854775808, 12.50, 1234567890123456789012345678901234567890.125, "
                         "0.1, 'NaN', true, '5', '{\"b\":1,\"a\":2}', '2024-01-02 03:04:05.5', "
                         "'2024-01-02 04:04:05.5+01', '2024-01-02', '13:45:00.000001', "
                         "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', '\\x0001', 'x', 'abc', '{1,2,3}', '{a,NULL}', "
                         "'{1.5,NaN}', 'nm')")
                .error,
            "");
  // A row of defaults in a table without defaults is NULL in each column, which tests null
  // handling for every type at once.
  ASSERT_EQ(query(c, "INSERT INTO " + t + " DEFAULT VALUES").error, "");
  // NULLS LAST fixes the order: the row with i4 = 7 is rows[0] and the all-null row is rows[1].
  Drained d = query(c, "SELECT * FROM " + t + " ORDER BY i4 NULLS LAST");
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 2u);
  // The declared numeric(10,2) stays a Decimal with its trailing zero, but the 43 digits of nbig
  // come back as a String rather than lose precision. The tz value 04:04:05.5+01 is shown in UTC
  // as 03:04:05.500+00:00. NaN survives as a Float in f8, but inside the array af it becomes null,
  // because JSON has no NaN. jb has its keys reordered by the server, as jsonb does.
  EXPECT_EQ(show_row(d.rows[0]),
            "i2=Int:-32768 | i4=Int:7 | i8=Int:-9223372036854775808 | n=Decimal:12.50 | "
            "nbig=String:1234567890123456789012345678901234567890.125 | f4=Float:0.1 | f8=Float:NaN | b=Bool:true | "
            "j=Json:5 | jb=Json:{\"a\":2,\"b\":1} | ts=DateTime:2024-01-02 03:04:05.500 | "
            "tz=DateTime:2024-01-02T03:04:05.500+00:00 | d=Date:2024-01-02 | tm=String:13:45:00.000001 | "
            "u=String:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11 | by=String:\\x0001 | tx=String:x | vc=String:abc | "
            "ai=Json:[1,2,3] | at=Json:[\"a\",null] | af=Json:[1.5,null] | e=String:nm");
  for (const plan::Value& v : d.rows[1].values) EXPECT_TRUE(v.is_null()) << show_row(d.rows[1]);
  query(c, "DROP TABLE " + t);
  run(c.close());
}

TEST_F(QueryStreamTest, PostgresBindsDuplicateNamesAndErrors) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(test::resource_for(pg, "postgresql"));
  Drained d = query(c, "SELECT $1::int8 + 1 AS x, $2::text AS x, $3::numeric AS n, $4 IS NULL AS z",
                    {plan::Value::integer(41), plan::Value::string("s"), plan::Value::decimal(*plan::Decimal::parse("1.50")),
                     plan::Value()});
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 1u);
  // Two columns are named x, with values 42 and "s". The row keeps one x, at the first position
  // but with the later value.
  EXPECT_EQ(show_row(d.rows[0]), "x=String:s | n=Decimal:1.50 | z=Bool:true");
  EXPECT_NE(query(c, "SELEC 1").error.find("syntax error"), std::string::npos);
  EXPECT_NE(query(c, "SELECT * FROM no_such_table_here").error.find("no_such_table_here"), std::string::npos);
  // An error in the middle of the result: the rows before it arrive, then the error.
  Drained mid = query(c, "SELECT 10 / (2500 - g) AS v FROM generate_series(1, 3000) g");
  EXPECT_NE(mid.error.find("division by zero"), std::string::npos) << mid.error;
  // The divisor 2500 - g reaches zero at g = 2500, so rows 1 to 2499 come before the error and
  // must not be thrown away with it.
  EXPECT_EQ(mid.rows.size(), 2499u);
  // The connection went back clean: the pool still answers.
  EXPECT_EQ(query(c, "SELECT 1 AS one").rows.size(), 1u);
  run(c.close());
}

TEST_F(QueryStreamTest, PostgresStreamsLargeResultsAndDropsAStoppedStreamsConnection) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  DbConnection c = open(test::resource_for(pg, "postgresql"));
  Drained big = query(c, "SELECT g AS id, md5(g::text) AS t FROM generate_series(1, 100000) g");
  ASSERT_EQ(big.error, "");
  ASSERT_EQ(big.rows.size(), 100000u);
  // Checking the last row as well as the count shows that the order held across the whole stream.
  EXPECT_EQ(show_row(big.rows[99999]), "id=Int:100000 | t=String:14ee22eaba297944c96afdbe5b16c65b");
  // A stream dropped half-way: its connection is not handed back busy.
  auto stopped = run(read_ten_then_stop(c, "SELECT g FROM generate_series(1, 1000000) g"));
  EXPECT_EQ(stopped, 10u);
  // Had the half-read connection gone back into the pool, this query could meet the leftover rows
  // of the stopped one.
  EXPECT_EQ(query(c, "SELECT 2 AS two").rows.size(), 1u);
  run(c.close());
}

TEST_F(QueryStreamTest, MysqlValueKinds) {
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  DbConnection c = open(test::resource_for(my, "mysql"));
  std::string t = unique_table("kinds");
  ASSERT_EQ(query(c, "CREATE TABLE " + t +
                         " (ub BIGINT UNSIGNED, ui INT UNSIGNED, b TINYINT(1), ti TINYINT(4), y YEAR, f FLOAT, "
                         "d DOUBLE, dec2 DECIMAL(10,2), dec40 DECIMAL(65,0), dt DATE, dtm DATETIME(3), ts TIMESTAMP NULL, "
                         "tm TIME, js JSON, vc VARCHAR(20), vbin VARCHAR(20) COLLATE utf8mb4_bin, bl BLOB, "
                         "tx TEXT, big LONGTEXT, zd DATE)")
                .error,
            "");
  std::string big(5000, 'x');
  ASSERT_EQ(query(c, "INSERT INTO " + t +
                         " VALUES (18446744073709551615, 4294967295, 2, 2, 2024, 0.1, 0.1, 12.50, "
                         "1234567890123456789012345678901234567890, '2024-01-02', '2024-01-02 03:04:05.120', "
                         "'2024-01-02 03:04:05', '13:45:00', '{\"b\":[1,2],\"a\":1}', '123', 'abc', x'00ff', 'abc', ?, "
                         "'0000-00-00')",
                  {plan::Value::string(big)})
                .error,
            "");
  ASSERT_EQ(query(c, "INSERT INTO " + t + " (ub) VALUES (5)").error, "");
  // MariaDB's JSON is LONGTEXT in a binary collation: its bytes come as text, with no JSON
  // detection; a JSON text in a character column is detected.
  Drained d = query(c, "SELECT * FROM " + t + " ORDER BY ub DESC");
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 2u);
  // The display width decides for TINYINT: the same 2 is Bool:true in TINYINT(1) and Int:2 in
  // TINYINT(4). The largest unsigned BIGINT exceeds a signed 64-bit integer, so it becomes a
  // Decimal. The text '123' in vc is valid JSON and turns into Json:123, while 'abc' is not and
  // stays a String. The zero date has no calendar value and becomes Null.
  EXPECT_EQ(show_row(d.rows[0]),
            "ub=Decimal:18446744073709551615 | ui=Int:4294967295 | b=Bool:true | ti=Int:2 | y=Int:2024 | "
            "f=Float:0.1 | d=Float:0.1 | dec2=Decimal:12.50 | dec40=String:1234567890123456789012345678901234567890 | "
            "dt=Date:2024-01-02 | dtm=DateTime:2024-01-02 03:04:05.120 | ts=DateTime:2024-01-02 03:04:05 | "
            "tm=String:13:45:00 | js=String:{\"b\":[1,2],\"a\":1} | vc=Json:123 | vbin=String:abc | bl=String:\\x00ff | "
            "tx=String:abc | big=String:" + big + " | zd=Null:");
  // The same unsigned column gives an Int here, so the choice between Int and Decimal depends on
  // the value, not on the column.
  EXPECT_EQ(velmora::testing::show_value(d.rows[1].values[0]), "Int:5");
  // Starts at 1 because ub, at index 0, is the one column this row sets.
  for (std::size_t i = 1; i < d.rows[1].size(); ++i) EXPECT_TRUE(d.rows[1].values[i].is_null()) << show_row(d.rows[1]);
  EXPECT_NE(query(c, "SELECT * FROM no_such_table_here").error.find("no_such_table_here"), std::string::npos);
  Drained times = query(c, "SELECT CAST('-01:00:00' AS TIME) AS neg, CAST('25:00:00' AS TIME) AS late, 'abc' AS s, '' AS e");
  ASSERT_EQ(times.error, "");
  ASSERT_EQ(times.rows.size(), 1u);
  // A TIME here may be negative or pass 24 hours, neither of which is a time of day, so both
  // become Null. The empty string stays a String, distinct from Null.
  EXPECT_EQ(show_row(times.rows[0]), "neg=Null: | late=Null: | s=String:abc | e=String:");
  query(c, "DROP TABLE " + t);
  run(c.close());
}

TEST_F(QueryStreamTest, MysqlStreamsAndDropsAStoppedStreamsConnection) {
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  DbConnection c = open(test::resource_for(my, "mysql"));
  // The recursion yields 100000 rows, so ten reads leave nearly the whole result pending when the
  // stream is dropped.
  const std::string rows_sql =
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 100000) SELECT g FROM s";
  // The recursion needs about 100000 steps, so this MariaDB limit is raised well above that.
  ASSERT_EQ(query(c, "SET SESSION max_recursive_iterations = 1000000").error, "");
  auto stopped = run(read_ten_then_stop(c, rows_sql));
  EXPECT_EQ(stopped, 10u);
  EXPECT_EQ(query(c, "SELECT 2 AS two").rows.size(), 1u);
  run(c.close());
}

TEST_F(QueryStreamTest, SqliteKindsByStorageClass) {
  DbConnection c = open(json::Json{{"dialect", "sqlite"}, {"database", ":memory:"}});
  ASSERT_EQ(query(c, "CREATE TABLE t (b BOOLEAN, r REAL, s TEXT, bl BLOB, n NUMERIC, x)").error, "");
  ASSERT_EQ(query(c, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                  {plan::Value::boolean(true), plan::Value::floating(2.5), plan::Value::string("2024-01-31"),
                   plan::Value::string("abc"), plan::Value::decimal(*plan::Decimal::parse("1.50")),
                   plan::Value::json(json::Json{{"k", 1}})})
                .error,
            "");
  ASSERT_EQ(query(c, "INSERT INTO t VALUES (NULL, NULL, NULL, x'00ff', NULL, NULL)").error, "");
  // The second b repeats the name of the first column, so it replaces that value, as the duplicate
  // x does on PostgreSQL.
  Drained d = query(c, "SELECT b, r, s, bl, n, x, 1 AS b FROM t");
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.rows.size(), 2u);
  // SQLite types belong to stored values, not to columns. The decimal 1.50 bound into a NUMERIC
  // column is stored as a number and returns as Float:1.5, the date-like text stays a String, and
  // the JSON value was bound as its text.
  EXPECT_EQ(show_row(d.rows[0]), "b=Int:1 | r=Float:2.5 | s=String:2024-01-31 | bl=String:abc | n=Float:1.5 | x=String:{\"k\":1}");
  // The stored b is NULL in this row, so Int:1 can come only from the later column of that name.
  EXPECT_EQ(show_row(d.rows[1]), "b=Int:1 | r=Null: | s=Null: | bl=String:\\x00ff | n=Null: | x=Null:");
  EXPECT_EQ(query(c, "SELECT * FROM missing").error, "no such table: missing");
  run(c.close());
}

}  // namespace
}  // namespace velmora::db
