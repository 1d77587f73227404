// Which filter conditions become SQL, with which values bound and how exact, without a
// database: the column classes, the translations, the fold of visual clauses and the query.
#include "nodes/source_db/filter_pushdown.h"

#include <gtest/gtest.h>

#include "support/show_value.h"

namespace velmora::nodes::source_db {
namespace pushdown_unit {

using json::Json;
using Class = PushdownColumnClass;

// The builders nest to form one condition: code(bin("Gt", col("id"), lit(5))) is a code-mode
// condition whose expression has a field on the left and a literal on the right. The literal keeps
// its JSON type, and the tests depend on that: on float8, lit(0.1) pushes with Lte but not with
// Eq.
Json lit(Json v) { return {{"kind", "Literal"}, {"value", std::move(v)}}; }
Json col(const std::string& f) { return {{"kind", "FieldRef"}, {"input", "row"}, {"field", f}}; }
// The op is an expression name such as Lt, not an SQL sign. Sides stay as given, so bin("Lt",
// lit(5), col("id")) really is 5 < id and the translation has to turn it round to "id" > $1.
Json bin(const std::string& op, Json l, Json r) { return {{"kind", "BinaryOp"}, {"op", op}, {"left", l}, {"right", r}}; }
// The args must already be a JSON array, also for a single argument, as in call("var",
// Json::array({lit("limit")})).
Json call(const std::string& name, Json args) { return {{"kind", "FunctionCall"}, {"name", name}, {"args", args}}; }
Json code(Json e) { return {{"mode", "code"}, {"expr", std::move(e)}}; }
// The value is text even for numbers, so " 10 " has to be trimmed and parsed by the translation.
// The logic joins a clause to the one after it: in {a, OR}, {b, AND} the OR stands between a and
// b, and the AND of the last clause joins nothing.
Json clause(const std::string& f, const std::string& op, const std::string& v, const std::string& logic = "AND") {
  return {{"field", f}, {"operator", op}, {"value", v}, {"logic", logic}};
}
Json visual(Json clauses) { return {{"mode", "visual"}, {"clauses", std::move(clauses)}}; }

// The outcome of one translation, flattened so that a table can compare it. An absent translation
// becomes "-" with exact false.
struct Translated {
  std::string sql;  // "-" when untranslatable
  bool exact = false;
  std::vector<std::string> binds;
};

// Runs one condition through the same steps as a real filter: settings to plan, column types to
// classes, then the translation. The number in own_binds stands for the values the query already
// binds, and vars may stay null when no lane variable is needed.
Translated translate(PushdownDialect d, const std::vector<db::DescribedColumn>& cols, const Json& condition,
                     Json pushdown_extra = Json::object(), std::size_t own_binds = 0,
                     const plan::LaneVariables* vars = nullptr) {
  // The extra settings, such as case_sensitive or null_behavior, sit beside the conditions in one
  // object, because they apply to the filter as a whole and not to one condition.
  Json cfg = pushdown_extra;
  cfg["conditions"] = Json::array({condition});
  auto plan = filter::read_filter_plan(cfg);
  EXPECT_TRUE(plan.ok()) << plan.error();
  PushdownContext ctx;
  ctx.dialect = d;
  ctx.columns = classify_columns(d, cols);
  ctx.variables = vars;
  // Placeholders count from 1, after those of the query itself: with 2 own values the first pushed
  // one is $3.
  ctx.first_placeholder = own_binds + 1;
  auto p = translate_condition(ctx, plan->conditions[0], *plan);
  Translated t;
  t.sql = p ? p->sql : "-";
  t.exact = p && p->exact;
  // Values are compared as text with their kind in front, so Decimal:5 and Int:5 count as
  // different binds.
  for (const auto& v : ctx.binds) t.binds.push_back(velmora::testing::show_value(v));
  // A condition can bind a value before it meets a part it cannot translate, as in name = 'a' OR
  // tz = 'b'. That value has to be taken back, or the later placeholders and values would no
  // longer match.
  if (!p) EXPECT_TRUE(ctx.binds.empty()) << "an untranslatable condition left values behind";
  return t;
}

// The types are picked to reach different classes: bpchar is loose text, float4 and timestamptz
// are in the class that takes no comparison, and ts and day show how a date literal is handled.
const std::vector<db::DescribedColumn> kPg{{"id", "int4"},       {"name", "text"},   {"code", "bpchar"},
                                           {"amount", "numeric"}, {"ratio", "float8"}, {"small", "float4"},
                                           {"day", "date"},      {"ts", "timestamp"}, {"flag", "bool"},
                                           {"tz", "timestamptz"}};
// FLOAT and DOUBLE stand side by side because single precision is refused here as well, and
// BOOLEAN is here for the non-zero rule of TINYINT(1).
const std::vector<db::DescribedColumn> kMy{{"id", "INT UNSIGNED"}, {"name", "VARCHAR"}, {"ratio", "DOUBLE"},
                                           {"small", "FLOAT"},     {"flag", "BOOLEAN"}, {"ts", "DATETIME"}};
// The DATE column counts as text on SQLite, which lets an incomplete date such as 2024-02 be
// compared in text order.
const std::vector<db::DescribedColumn> kLite{{"id", "INTEGER"}, {"name", "TEXT"}, {"ratio", "REAL"},
                                             {"day", "DATE"},   {"flag", "BOOLEAN"}};

// The scan has to follow parentheses and both kinds of quotes, where a doubled quote does not end
// a quoted name. Its mistakes are not equal: a false yes just leaves the filtering to the filter,
// while a missed sort would let the pushed query lose its order.
TEST(FilterPushdown, TopLevelOrderBy) {
  struct Case {
    const char* sql;
    bool sorts;
  } cases[] = {
      {"SELECT * FROM t ORDER BY id", true},
      {"select * from t order\n\tby id", true},
      {"SELECT orderby FROM t", true},  // a name that reads as a sort counts
      {"SELECT * FROM (SELECT * FROM t ORDER BY id) x", false},
      {"SELECT 'ORDER BY' AS s FROM t", false},
      {"SELECT reorder_by FROM t", false},
      {"SELECT \"a\"\"ORDER BY\" FROM t", false},
      {"SELECT ) ORDER BY x", false},  // below depth 0 nothing is top level
      {"SELECT ªorder by", false},     // the byte before (0xAA) is a Latin-1 letter
      {"SELECT éorder by", true},      // only the single byte before is looked at (0xA9)
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_top_level_order_by(c.sql), c.sorts) << c.sql;
}

// The class decides which operators may be pushed for a column, so a type put in too generous a
// class would change the rows a filter keeps. Unknown or doubtful types belong in OtherColumn.
TEST(FilterPushdown, ColumnClassesAndDialects) {
  EXPECT_EQ(classify_column_type(PushdownDialect::Postgres, " int8 "), Class::IntegerColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::Postgres, "varchar"), Class::ExactTextColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::Postgres, "bpchar"), Class::LooseTextColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::Postgres, "timestamptz"), Class::OtherColumn);
  // Single precision is read back through its text: no comparison on it keeps the same rows.
  EXPECT_EQ(classify_column_type(PushdownDialect::Postgres, "float4"), Class::OtherColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::Postgres, "float8"), Class::FloatColumn);
  // The UNSIGNED suffix is removed even when it is repeated. With nothing in front of it, as in
  // the next check, no type name is left and the column falls to OtherColumn.
  EXPECT_EQ(classify_column_type(PushdownDialect::MySql, "BIGINT UNSIGNED UNSIGNED"), Class::IntegerColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::MySql, " UNSIGNED"), Class::OtherColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::MySql, "FLOAT"), Class::OtherColumn);
  // MySQL text is loose because its collations may treat different strings as equal, for instance
  // by ignoring case. SQL equality can then keep more rows than the filter does.
  EXPECT_EQ(classify_column_type(PushdownDialect::MySql, "TEXT"), Class::LooseTextColumn);
  // SQLite accepts free-form declared types, so the class comes from what the name contains and a
  // length such as (20) does no harm.
  EXPECT_EQ(classify_column_type(PushdownDialect::Sqlite, "VARCHAR(20)"), Class::SqliteTextColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::Sqlite, "POINT"), Class::IntegerColumn);  // contains INT
  EXPECT_EQ(classify_column_type(PushdownDialect::Sqlite, "DATETIME"), Class::SqliteTextColumn);
  EXPECT_EQ(classify_column_type(PushdownDialect::Sqlite, "BOOLEAN"), Class::OtherColumn);
  // Two columns with one name lose their class even though both are int4, since a condition
  // outside the query could not say which of them it means.
  EXPECT_EQ(classify_columns(PushdownDialect::Postgres, {{"a", "int4"}, {"a", "int4"}}).at("a"), Class::OtherColumn);

  EXPECT_TRUE(pushdown_dialect("postgres"));
  EXPECT_TRUE(pushdown_dialect("postgresql"));
  // Dialect names are matched with their case, so the capitalised spelling gives no dialect.
  EXPECT_FALSE(pushdown_dialect("PostgreSQL"));
  EXPECT_TRUE(pushdown_dialect("mariadb"));
  EXPECT_FALSE(pushdown_dialect("odbc"));
  // Spaces go first, then the run of semicolons, then the spaces before it: "SELECT 1 ;; \n"
  // becomes "SELECT 1 ;;", then "SELECT 1 ", then "SELECT 1".
  EXPECT_EQ(strip_trailing_semicolons("SELECT 1 ;; \n"), "SELECT 1");
  // This is done once and not repeated: the last semicolon and the space before it go, and the
  // semicolon in front of that space stays.
  EXPECT_EQ(strip_trailing_semicolons("SELECT 1; ;"), "SELECT 1;");
}

// Each case fixes three things at once: the SQL text, whether it keeps the very same rows as the
// filter, and the values bound in placeholder order.
TEST(FilterPushdown, ConditionTable) {
  struct Case {
    const char* what;
    PushdownDialect d;
    // Some conditions sit on a limit. The number 9007199254740993 is 2^53 + 1, which a double
    // cannot hold and would round to 9007199254740992, so the comparison is refused rather than
    // pushed with another bound.
    Json condition;
    std::string sql;
    // False means that the SQL may keep more rows than the filter, never fewer, so the filter can
    // still drop the rest. Under a Not this turns round: negating a wider condition would lose
    // rows, which is why the MySQL equality under Not gives "-" while the exact PostgreSQL one is
    // pushed.
    bool exact;
    // The kind depends on the dialect: the literal 5 is bound as Decimal on PostgreSQL and as Int
    // on SQLite, and 2.5 from a visual clause as Float on SQLite.
    std::vector<std::string> binds;
  };
  const auto P = PushdownDialect::Postgres, M = PushdownDialect::MySql, S = PushdownDialect::Sqlite;
  // Visual clauses fold from left to right without precedence. In a OR x AND c the regex x cannot
  // be translated, so a OR x as a whole is lost, and the AND then keeps c alone as a wider
  // condition. An AND may drop a side, an OR may not. A list for "in" is cut at each comma and
  // trimmed: " a , b ,," gives a, b and two empty strings, hence four placeholders. For a
  // timestamp, > on a day becomes >= so that midnight of that day is still read.
  std::vector<Case> cases = {
      {"visual > on int", P, visual({clause("id", ">", " 10 ")}), "\"id\" > $1", true, {"Decimal:10"}},
      {"visual > on text", P, visual({clause("name", ">", "10")}), "-", false, {}},
      {"visual > not a number", P, visual({clause("id", ">", "ten")}), "-", false, {}},
      {"visual > beyond exact floats", P, visual({clause("id", "<=", "9007199254740993")}), "-", false, {}},
      {"visual > on sqlite binds the float", S, visual({clause("id", ">", "2.5")}), "\"id\" > ?", true, {"Float:2.5"}},
      {"visual in keeps empty pieces", P, visual({clause("name", "in", " a , b ,,")}), "\"name\" IN ($1, $2, $3, $4)",
       true, {"String:a", "String:b", "String:", "String:"}},
      {"visual starts with a wildcard", P, visual({clause("name", "starts", "a%")}), "-", false, {}},
      {"visual starts empty", P, visual({clause("name", "starts", "")}), "-", false, {}},
      {"visual contains on mysql is wider", M, visual({clause("name", "contains", "x")}), "`name` LIKE ?", false,
       {"String:%x%"}},
      {"visual == on bpchar is wider", P, visual({clause("code", "==", "ab")}), "\"code\" = $1", false, {"String:ab"}},
      {"visual is_null on other", P, visual({clause("tz", "is_null", "")}), "-", false, {}},
      {"visual regex", P, visual({clause("name", "regex", "a")}), "-", false, {}},
      {"visual or with regex", P, visual({clause("name", "==", "a", "OR"), clause("name", "regex", "b")}), "-", false, {}},
      {"visual and with regex is wider", P, visual({clause("name", "==", "a", "AND"), clause("name", "regex", "b")}),
       "\"name\" = $1", false, {"String:a"}},
      {"visual or in small letters joins with and", P,
       visual({clause("name", "==", "a", "or"), clause("id", "is_null", "")}), "(\"name\" = $1 AND \"id\" IS NULL)",
       true, {"String:a"}},
      {"visual a or x and c keeps c alone", P,
       visual({clause("name", "==", "a", "OR"), clause("name", "regex", "x"), clause("id", ">", "3")}),
       "\"id\" > $1", false, {"Decimal:3"}},
      {"code 5 < n is mirrored", P, code(bin("Lt", lit(5), col("id"))), "\"id\" > $1", true, {"Decimal:5"}},
      {"code sqlite keeps the int", S, code(bin("Gte", col("id"), lit(5))), "\"id\" >= ?", true, {"Int:5"}},
      {"code var missing is 1=0", P, code(bin("Eq", col("id"), call("var", Json::array({lit("nope")})))), "1=0", true,
       {}},
      {"code timestamp gt widens", P, code(bin("Gt", col("ts"), lit("2024-01-02"))), "\"ts\" >= CAST($1 AS DATE)",
       false, {"String:2024-01-02"}},
      {"code timestamp lt exact", P, code(bin("Lt", col("ts"), lit("2024-01-02"))), "\"ts\" < CAST($1 AS DATE)", true,
       {"String:2024-01-02"}},
      {"code timestamp eq", P, code(bin("Eq", col("ts"), lit("2024-01-02"))), "-", false, {}},
      {"code date not a date", P, code(bin("Eq", col("day"), lit("2024-1-2"))), "-", false, {}},
      {"code starts_with text", P, code(call("starts_with", Json::array({col("name"), lit("ab")}))),
       "\"name\" LIKE $1", true, {"String:ab%"}},
      {"code starts_with mysql", M, code(call("starts_with", Json::array({col("name"), lit("ab")}))), "`name` LIKE ?",
       false, {"String:ab%"}},
      {"code not over a wider equality", M, code({{"kind", "UnaryOp"}, {"op", "Not"},
                                                  {"expr", bin("Eq", col("name"), lit("a"))}}),
       "-", false, {}},
      {"code not over an exact one", P, code({{"kind", "UnaryOp"}, {"op", "Not"},
                                              {"expr", bin("Eq", col("name"), lit("a"))}}),
       "NOT (\"name\" = $1)", true, {"String:a"}},
      {"code or with an untranslatable side takes back", P,
       code(bin("Or", bin("Eq", col("name"), lit("a")), bin("Eq", col("tz"), lit("b")))), "-", false, {}},
      {"code and with one side", P, code(bin("And", bin("Eq", col("name"), lit("a")), bin("Eq", col("tz"), lit("b")))),
       "\"name\" = $1", false, {"String:a"}},
      {"code bool column alone", P, code(col("flag")), "\"flag\" IS TRUE", true, {}},
      {"code bool eq postgres binds", P, code(bin("Eq", col("flag"), lit(true))), "\"flag\" = $1", true, {"Bool:true"}},
      // Any non-zero TINYINT(1) reads as true: "= 1" would lose the 2s.
      {"code bool eq mysql true", M, code(bin("Eq", col("flag"), lit(true))), "`flag` <> 0", true, {}},
      {"code bool ne mysql true", M, code(bin("Ne", col("flag"), lit(true))), "`flag` = 0", true, {}},
      // The engine's equality of floats has a tolerance; SQL's has none.
      {"code float8 eq", P, code(bin("Eq", col("ratio"), lit(0.1))), "-", false, {}},
      {"code float8 eq int", P, code(bin("Eq", col("ratio"), lit(1))), "-", false, {}},
      {"code float8 le", P, code(bin("Lte", col("ratio"), lit(0.1))), "\"ratio\" <= $1", true, {"Decimal:0.1"}},
      {"code float4 le", P, code(bin("Lte", col("small"), lit(0.1))), "-", false, {}},
      {"code mysql float", M, code(bin("Gt", col("small"), lit(1))), "-", false, {}},
      {"code int eq float", P, code(bin("Eq", col("id"), lit(1.0))), "-", false, {}},
      {"code numeric eq float", P, code(bin("Eq", col("amount"), lit(10.5))), "\"amount\" = $1", true,
       {"Decimal:10.5"}},
      {"code sqlite text ordering", S, code(bin("Lt", col("day"), lit("2024-02"))), "\"day\" < ?", true,
       {"String:2024-02"}},
      {"code like with backslash", P, code(call("like", Json::array({col("name"), lit("a\\%")}))), "-", false, {}},
      {"code true", P, code(lit(true)), "1=1", true, {}},
      {"code without expr", P, Json{{"mode", "code"}}, "-", false, {}},
      {"template never", P, Json{{"mode", "template"}, {"templateId", "is_null"}}, "-", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The columns have to go with the dialect, because the type names are spelled differently in
    // each: int4, INT UNSIGNED and INTEGER.
    Translated t = translate(c.d, c.d == M ? kMy : c.d == S ? kLite : kPg, c.condition);
    EXPECT_EQ(t.sql, c.sql);
    // Exactness has no meaning without a translation, so it is compared just for real SQL. The
    // binds are compared in both cases and must be empty for "-".
    if (t.sql != "-") EXPECT_EQ(t.exact, c.exact);
    EXPECT_EQ(t.binds, c.binds);
  }
}

TEST(FilterPushdown, FilterSettingsThatStopVisualClauses) {
  // The first condition compares text and so depends on case. The second one, a null check and a
  // number, does not, which separates what each setting stops.
  const Json eq = visual({clause("name", "==", "a")});
  const Json nulls = visual({clause("name", "is_null", ""), clause("id", ">", "1")});
  // A filter that ignores case also keeps 'A' for the value a, while PostgreSQL's = would drop
  // that row before the filter could see it.
  EXPECT_EQ(translate(PushdownDialect::Postgres, kPg, eq, {{"case_sensitive", false}}).sql, "-");
  EXPECT_EQ(translate(PushdownDialect::Postgres, kPg, nulls, {{"case_sensitive", false}}).sql,
            "(\"name\" IS NULL AND \"id\" > $1)");
  // With null_behavior set to reject even the null check is held back, although the same clauses
  // pass with case_sensitive off.
  EXPECT_EQ(translate(PushdownDialect::Postgres, kPg, nulls, {{"null_behavior", "reject"}}).sql, "-");
  // The setting acts on visual clauses: an expression in code mode is translated as usual.
  EXPECT_EQ(translate(PushdownDialect::Postgres, kPg, code(bin("Eq", col("name"), lit("a"))),
                      {{"null_behavior", "reject"}})
                .sql,
            "\"name\" = $1");
  plan::LaneVariables vars;
  vars.insert_or_assign("limit", plan::Value::integer(7));
  // The function name is accepted in capitals too. The variable's value 7 is read during
  // translation and bound like a literal, here as the third placeholder because two values belong
  // to the query.
  auto t = translate(PushdownDialect::Postgres, kPg, code(bin("Gt", col("id"), call("VAR", Json::array({lit("limit")})))),
                     Json::object(), 2, &vars);
  EXPECT_EQ(t.sql, "\"id\" > $3");
  EXPECT_EQ(t.binds, std::vector<std::string>{"Decimal:7"});
}

TEST(FilterPushdown, QueryAndRefusals) {
  // One input object is changed step by step, so each check also rests on the values set before
  // it.
  PushdownInputs in;
  in.dialect = "oracle";
  EXPECT_EQ(pushdown_refusal_before_describe(in), "not supported for oracle");
  in.dialect = "odbc";
  EXPECT_EQ(pushdown_refusal_before_describe(in), "not supported for odbc");
  in.dialect = "postgresql";
  // Without a query the node reads a table. A limit of 10 takes ten rows and then filters them,
  // while a pushed condition would filter first and take ten others.
  in.limit = 10;
  EXPECT_EQ(pushdown_refusal_before_describe(in),
            "the node reads with a row limit/offset, and filtering first would change which rows it keeps");
  // Setting the query text moves the input to query mode. The limit of 10 is still there, yet the
  // sort is now the reason given.
  in.query_prop = in.query = "SELECT * FROM t ORDER BY id";
  EXPECT_EQ(pushdown_refusal_before_describe(in),
            "the query sorts (ORDER BY): filtering outside it would not keep the order");
  in.query_prop = in.query = "SELECT * FROM t WHERE a = $1 AND b = $2;";
  EXPECT_EQ(pushdown_refusal_before_describe(in), std::nullopt);  // limit not looked at in query mode

  PushdownCfg cfg;
  cfg.filter = "Big orders";
  // The first condition loses its regex clause and stays as the wider id > 1, the second is exact.
  // Conditions are joined with OR, so the whole is wider as soon as one part is.
  auto plan = filter::read_filter_plan(
      Json{{"conditions", Json::array({visual({clause("id", ">", "1"), clause("name", "regex", "x")}),
                                       visual({clause("name", "==", "z")})})}});
  ASSERT_TRUE(plan.ok());
  cfg.plan = *plan;
  std::string message;
  // These two values belong to $1 and $2 of the query, so the pushed ones have to start at $3 and
  // come after them in the list.
  std::vector<plan::Value> own{plan::Value::integer(1), plan::Value::integer(2)};
  auto built = build_pushed_query(in, cfg, {{"id", "int4"}, {"name", "text"}}, nullptr, own, &message);
  ASSERT_TRUE(std::holds_alternative<PushedQuery>(built));
  const PushedQuery& q = std::get<PushedQuery>(built);
  // The trailing semicolon must go before the query can stand in parentheses. The line breaks
  // around it keep a closing -- comment in the query from swallowing the parenthesis.
  EXPECT_EQ(q.sql,
            "SELECT * FROM (\nSELECT * FROM t WHERE a = $1 AND b = $2\n) tq_pushdown WHERE \"id\" > $3 OR \"name\" = $4");
  ASSERT_EQ(q.binds.size(), 4u);
  EXPECT_EQ(velmora::testing::show_value(q.binds[2]), "Decimal:1");
  EXPECT_EQ(message,
            "\"Big orders\" pushed into the query: WHERE \"id\" > $3 OR \"name\" = $4 (a wider condition: the rest is "
            "checked by the filter) \u2014 the filter still checks every row it receives");

  PushdownInputs table;
  table.dialect = "mysql";
  table.table_reference = "sales.orders";
  table.order_by = "id";
  cfg.plan.conditions.pop_back();
  // A fresh condition is filled by hand here, so no clause of the earlier plan is left in it.
  cfg.plan.conditions[0] = filter::FilterCondition{};
  cfg.plan.conditions[0].mode = "visual";
  cfg.plan.conditions[0].clauses = {{"id", "is_null", "", "AND"}};
  auto t = build_pushed_query(table, cfg, {{"id", "INT"}}, nullptr, {}, nullptr);
  ASSERT_TRUE(std::holds_alternative<PushedQuery>(t));
  // In table mode the condition goes between the table and its ORDER BY instead of around a
  // subquery, so the sort is kept and is no reason to refuse.
  EXPECT_EQ(std::get<PushedQuery>(t).sql, "SELECT * FROM sales.orders WHERE `id` IS NULL ORDER BY id");

  cfg.plan.conditions.clear();
  // A refusal comes back as the string side of the variant, with the reason as its text.
  EXPECT_EQ(std::get<std::string>(build_pushed_query(table, cfg, {}, nullptr, {}, nullptr)),
            "the filter has no conditions");
  cfg.filter.clear();
  EXPECT_EQ(pushdown_label(cfg), "filter");
}

}  // namespace pushdown_unit
}  // namespace velmora::nodes::source_db
