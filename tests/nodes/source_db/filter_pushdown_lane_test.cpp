// Pushdown against real databases: for each dialect a table of filter conditions, each run
// once with the conditions pushed into the query and once without; the filter must keep the
// same rows either way. The WHERE text sent is printed beside the rows.
#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/db_servers.h"
#include "engine/engine_fixture.h"
#include "support/temp_dir.h"

namespace velmora::nodes::source_db {
namespace pushdown_lane {

using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using engine::test::sink;
using json::Json;

Json lit(Json v) { return {{"kind", "Literal"}, {"value", std::move(v)}}; }
Json fld(const std::string& f) { return {{"kind", "FieldRef"}, {"input", "row"}, {"field", f}}; }
// The operator goes by its name in the expression tree, such as "Lte" or "Eq", while the visual
// clauses use signs such as ">" and "==".
Json op(const std::string& o, Json l, Json r) { return {{"kind", "BinaryOp"}, {"op", o}, {"left", l}, {"right", r}}; }
// The id "p1" is also the filter's output port: run_once connects the collector to it, so the two
// must change together.
Json code(Json e) { return {{"id", "p1"}, {"label", "C"}, {"mode", "code"}, {"expr", std::move(e)}}; }
Json visual(Json clauses) { return {{"id", "p1"}, {"label", "V"}, {"mode", "visual"}, {"clauses", std::move(clauses)}}; }
// The value is text even for a numeric field, as in clause("id", ">", "1").
Json clause(const std::string& f, const std::string& o, const std::string& v, const std::string& logic = "AND") {
  return {{"field", f}, {"operator", o}, {"value", v}, {"logic", logic}};
}

// One condition, with whether its WHERE text is expected to reach the database. When pushed is
// false the rows must still be right, because the filter node does the work.
struct Case {
  const char* what;
  Json condition;
  bool pushed;
};

class PushdownLane : public engine::test::EngineTest {
 protected:
  // What one run left behind. The ids are sorted as text, and error is empty when the session
  // succeeded.
  struct Outcome {
    std::vector<std::string> ids;
    std::string panel;  // the pushdown message, if any
    std::string error;
  };

  // Runs source, filter and collector as one lane. The filter node has the condition in both modes
  // and only the source's config differs, so a pushed WHERE may let through too many rows without
  // harm, but one that drops a row the filter would keep shows up as a difference in ids.
  Outcome run_once(const Json& props, const Json& resource, const Json& condition, bool pushdown) {
    // Each case runs twice in one test, so rows and events of the run before must not be counted
    // again.
    sink().clear();
    mark_ = engine::test::bus_mark();
    Json conditions = Json::array({condition});
    Json config = Json::object();
    // The name "F" is the one the panel message quotes when it says that a filter was not pushed.
    if (pushdown) config["pushdown"] = Json{{"filter", "F"}, {"conditions", conditions}};
    Json spec{{"props", props}, {"resource", resource}, {"config", config}, {"resourceId", "db1"}};
    std::vector<plan::NodePlan> nodes{node("sd", "source_db", Json::object(), std::move(spec)),
                                      node("f", "filter", Json::object(), Json{{"config", {{"conditions", conditions}}}}),
                                      node("c", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("sd", "output", "f", "input"), edge("f", "p1", "c", "input")};
    auto r = run_session(lane("L", std::move(nodes), std::move(edges)));
    Outcome o;
    if (!r) o.error = r.error();
    // Rows are gathered even after an error, so a run that failed halfway shows both its error and
    // what it had handed on.
    for (const auto& row : sink().rows_of("c")) o.ids.push_back(engine::test::text_field(row, "id"));
    // A query without ORDER BY promises no row order, and pushing a condition may change it;
    // sorting leaves only the set of ids to compare.
    std::sort(o.ids.begin(), o.ids.end());
    for (const auto& e : node_events<monitor::NodeLog>("sd"))
      if (e.target == "panel") o.panel += e.message;
    return o;
  }

  void check_table(const std::string& dialect, const Json& props, const Json& resource, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(dialect + ": " + c.what);
      // The run without pushdown is the reference: no expected ids are written down, so a new case
      // needs only its condition and the pushed flag.
      Outcome with = run_once(props, resource, c.condition, true);
      Outcome without = run_once(props, resource, c.condition, false);
      EXPECT_EQ(with.error, "");
      EXPECT_EQ(without.error, "");
      EXPECT_EQ(with.ids, without.ids);
      // Two empty lists are equal, so a pushed condition that matches nothing would pass without
      // testing anything.
      EXPECT_FALSE(without.ids.empty() && with.ids.empty() && c.pushed) << "a case that keeps no row proves little";
      // Checked in both directions: the WHERE text must appear for a pushed case and must be
      // absent for one that stays in the engine.
      EXPECT_EQ(with.panel.find(" pushed into the query: WHERE ") != std::string::npos, c.pushed) << with.panel;
      std::string ids;
      for (const auto& id : with.ids) ids += id + " ";
      std::cout << "[pushdown] " << dialect << " | " << c.what << " | " << with.panel << " | rows " << ids << "\n";
    }
  }

  velmora::test::TempDir dir;
};

// Conditions that every dialect's sample rows answer (id, name, ratio, day, flag).
std::vector<Case> common_cases() {
  // The samples are 1 apple 0.1, 2 banana 1.5, 3 all NULL and 4 Apple pie -2. Row 3 matters most:
  // in SQL, NOT (name = 'apple') is NULL for it and a plain WHERE drops the row, so a translation
  // has to agree with the engine on nulls. The upper-case A of row 4 does the same for case, and 2
  // < id has its literal on the left.
  return {
      {"visual id > 1", visual({clause("id", ">", "1")}), true},
      {"visual name starts ap", visual({clause("name", "starts", "ap")}), true},
      {"visual name in", visual({clause("name", "in", "apple, banana")}), true},
      {"visual name == or id is_null", visual({clause("name", "==", "Apple pie", "OR"), clause("id", "<=", "2")}), true},
      {"visual regex stays in the engine", visual({clause("name", "regex", "^a")}), false},
      {"code ratio <= 0.1", code(op("Lte", fld("ratio"), lit(0.1))), true},
      {"code ratio == 0.1 stays in the engine", code(op("Eq", fld("ratio"), lit(0.1))), false},
      {"code 2 < id", code(op("Lt", lit(2), fld("id"))), true},
      {"code name is not null", code({{"kind", "IsNotNull"}, {"expr", fld("name")}}), true},
      {"code not name = apple", code({{"kind", "UnaryOp"}, {"op", "Not"}, {"expr", op("Eq", fld("name"), lit("apple"))}}),
       true},
      {"code contains an", code({{"kind", "FunctionCall"}, {"name", "contains"}, {"args", {fld("name"), lit("an")}}}),
       true},
  };
}

TEST_F(PushdownLane, Postgres) {
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  // The rows are written into the query, so the server needs no table. The closing semicolon is
  // part of the test: the pushed form has to cope with a query that ends in one.
  const std::string q =
      "SELECT * FROM (VALUES (1, 'apple'::text, 0.1::float8, 0.1::real, DATE '2024-01-01', "
      "TIMESTAMP '2024-01-02 10:00:00', true), (2, 'banana', 1.5, 1.5, DATE '2024-02-01', "
      "TIMESTAMP '2024-01-02 00:00:00', false), (3, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(4, 'Apple pie', -2, 0.2, DATE '2023-12-31', TIMESTAMP '2024-01-01 23:59:59', true)) "
      "v(id, name, ratio, small, day, ts, flag);";
  std::vector<Case> cases = common_cases();
  // The samples surround the bound: row 2 is exactly midnight of 2024-01-02, row 4 one second
  // before it and row 1 ten hours after. A wider WHERE may fetch the midnight row too, since the
  // filter still decides afterwards.
  cases.push_back({"code ts > 2024-01-02 (wider)", code(op("Gt", fld("ts"), lit("2024-01-02"))), true});
  cases.push_back({"code ts < 2024-01-02", code(op("Lt", fld("ts"), lit("2024-01-02"))), true});
  // The bound equals the day of row 1, so losing the "or equal" would lose that row.
  cases.push_back({"code day >= 2024-01-01", code(op("Gte", fld("day"), lit("2024-01-01"))), true});
  // A bare boolean column is a condition by itself here; row 2 holds false and row 3 NULL.
  cases.push_back({"code flag", code(fld("flag")), true});
  // A real 0.1 widened to double is about 0.1000000015, which is above the double 0.1, so the
  // server's comparison would turn row 1 away.
  cases.push_back({"code real <= 0.1 stays in the engine", code(op("Lte", fld("small"), lit(0.1))), false});
  check_table("postgresql", Json{{"query", q}}, db::test::resource_for(pg, "postgresql"), cases);
}

TEST_F(PushdownLane, MySql) {
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  // The e0 suffix makes the ratios doubles; a plain 0.1 would be an exact DECIMAL in MySQL. The
  // first SELECT names the columns for the whole union.
  const std::string q =
      "SELECT * FROM (SELECT 1 AS id, 'apple' AS name, 0.1e0 AS ratio, DATE '2024-01-01' AS day, "
      "TIMESTAMP '2024-01-02 10:00:00' AS ts UNION ALL SELECT 2, 'banana', 1.5e0, DATE '2024-02-01', "
      "TIMESTAMP '2024-01-02 00:00:00' UNION ALL SELECT 3, NULL, NULL, NULL, NULL UNION ALL "
      "SELECT 4, 'Apple pie', -2e0, DATE '2023-12-31', TIMESTAMP '2024-01-01 23:59:59') x";
  // The list is returned by value, so changing a flag below affects this test only.
  std::vector<Case> cases = common_cases();
  // Text equality ignores case and trailing blanks in MySQL: its NOT would drop rows.
  for (Case& c : cases)
    if (std::string_view(c.what).starts_with("code not")) c.pushed = false;
  cases.push_back({"code ts > 2024-01-02 (wider)", code(op("Gt", fld("ts"), lit("2024-01-02"))), true});
  cases.push_back({"code ts < 2024-01-02", code(op("Lt", fld("ts"), lit("2024-01-02"))), true});
  cases.push_back({"code day >= 2024-01-01", code(op("Gte", fld("day"), lit("2024-01-01"))), true});
  check_table("mysql", Json{{"query", q}}, db::test::resource_for(my, "mysql"), cases);
}

TEST_F(PushdownLane, SqliteTableMode) {
  // The only dialect here that needs no server: the database is a file in the fixture's temporary
  // directory, and the node is given a table name instead of a query.
  std::string path = (dir.path() / "data.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite does not enforce declared types: day holds plain text, and the flag of row 4 is 2,
  // neither 0 nor 1.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(id INTEGER, name TEXT, ratio REAL, day DATE, flag BOOLEAN);"
                         "INSERT INTO t VALUES (1,'apple',0.1,'2024-01-01',1),(2,'banana',1.5,'2024-02-01',0),"
                         "(3,NULL,NULL,NULL,NULL),(4,'Apple pie',-2,'2023-12-31',2);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the first run, so that the node opens the finished file with no other connection
  // on it.
  sqlite3_close(db);
  std::vector<Case> cases = common_cases();
  // Dates written year first sort as text in date order, so this keeps rows 1 and 4.
  cases.push_back({"code day < 2024-01-15", code(op("Lt", fld("day"), lit("2024-01-15"))), true});
  // The same condition is pushed for Postgres, whose boolean type holds no numbers; here the
  // column can hold any integer.
  cases.push_back({"code flag alone stays in the engine", code(fld("flag")), false});
  check_table("sqlite", Json{{"table", "t"}, {"orderBy", "id"}}, Json{{"dialect", "sqlite"}, {"database", path}},
              cases);
}

// MySQL prepares a query with two columns of one name but refuses it as a derived table: the
// pushed query fails before any row, and the node reads again with its own query.
TEST_F(PushdownLane, RefusedPushedQueryIsReadAgainWithoutIt) {
  VELMORA_REQUIRE_DB_SERVER(my, "VELMORA_MYSQL_");
  // Two columns named x are what the derived table trips over; the filter uses only id.
  Json props{{"query", "SELECT 1 AS id, 2 AS x, 3 AS x UNION ALL SELECT 2, 2, 3"}};
  Json condition = visual({clause("id", ">", "1")});
  Outcome with = run_once(props, db::test::resource_for(my, "mysql"), condition, true);
  EXPECT_EQ(with.error, "");
  // Reading again returns both rows and the filter drops id 1. A single "2" also shows that the
  // refused attempt added no rows.
  EXPECT_EQ(with.ids, std::vector<std::string>{"2"});
  // The panel still has the message about pushing after the fallback, so it alone does not prove
  // that the database ran the pushed query. The bound value is sent as a parameter, not written
  // into the text.
  EXPECT_NE(with.panel.find("pushed into the query: WHERE `id` > ?"), std::string::npos) << with.panel;
  bool warned = false;
  // The brackets hold a reason that may vary, so only the fixed start and end of the message are
  // compared.
  for (const auto& e : node_events<monitor::NodeLog>("sd"))
    warned = warned || (e.level == "warn" && e.message.starts_with("the database did not accept the query with the "
                                                                   "filter pushed into it (") &&
                        e.message.ends_with("): reading with the original query"));
  EXPECT_TRUE(warned);
}

// ODBC has no pushdown dialect: the panel says so and the filter alone decides.
TEST_F(PushdownLane, OdbcIsNotPushed) {
  // The ODBC driver connects to the same Postgres server, which shows that the dialect setting
  // decides about pushdown, not the database behind it.
  VELMORA_REQUIRE_DB_SERVER(pg, "VELMORA_PG_");
  const char* driver = std::getenv("VELMORA_ODBC_PG_DRIVER");
  if (!driver) GTEST_FAIL() << "the ODBC drivers are not set up: source scripts/test-services.sh start";
  Json resource{{"dialect", "odbc"},
                {"connectionString", "Driver={" + std::string(driver) + "};Server=" + pg.host + ";Port=" + pg.port +
                                         ";Database=" + pg.database},
                {"user", pg.user},
                {"password", pg.password}};
  // Yields ids 1 to 5, so the condition id > 3 leaves 4 and 5.
  Json props{{"query", "SELECT g AS id FROM generate_series(1, 5) g"}};
  Json condition = visual({clause("id", ">", "3")});
  Outcome with = run_once(props, resource, condition, true);
  Outcome without = run_once(props, resource, condition, false);
  EXPECT_EQ(with.error, "");
  EXPECT_EQ(with.ids, (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(with.ids, without.ids);
  EXPECT_EQ(with.panel, "\"F\" not pushed into the query: not supported for odbc \u2014 it runs in the engine as usual");
  // Without a pushdown entry in its config, the source says nothing about it in the panel.
  EXPECT_EQ(without.panel, "");
}

}  // namespace pushdown_lane
}  // namespace velmora::nodes::source_db
