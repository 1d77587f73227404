/*
 * Checks, without a database, the helpers that turn a write into SQL text, comparing statements
 * and error messages as strings. Checks of modes, operators and names answer with success or a
 * message, while the WHERE and value builders use $ numbers or question marks depending on a flag.
 * Row values are represented by markers, whereas names go into the text directly, which is why
 * names have checks of their own.
 */
#include "db/sql_write/statement_builders.h"

#include <gtest/gtest.h>

namespace velmora::db::sql_write {
namespace {

using json::Json;

TEST(StatementBuilders, WriteModeAgainstDialect) {
  EXPECT_TRUE(check_write_mode("merge", "postgresql").ok());
  EXPECT_TRUE(check_write_mode("merge", "oracle").ok());
  // Mode names are matched with their case, so 'Insert' is unknown although insert is a mode.
  EXPECT_EQ(check_write_mode("Insert", "postgresql").error(),
            "unknown write mode 'Insert' (expected insert, upsert, update, delete, truncate_insert, merge)");
  EXPECT_EQ(check_write_mode("merge", "mysql").error(),
            "MERGE is not available on MySQL: use UPSERT (insert or update on the key)");
  EXPECT_EQ(check_write_mode("merge", "sqlite").error(),
            "MERGE is not available on SQLite: use UPSERT (insert or update on the key)");
}

TEST(StatementBuilders, KeyOperatorsAndLogic) {
  // Operators are trimmed, put in upper case and, for !=, rewritten as <>. Spaces inside are not
  // collapsed, so "is  null" with two of them is not recognised.
  EXPECT_EQ(parse_key_operator("  like ")->sql, "LIKE");
  EXPECT_EQ(parse_key_operator("!=")->sql, "<>");
  EXPECT_FALSE(parse_key_operator("is not null")->takes_value);
  EXPECT_EQ(parse_key_operator("is  null").error(), "key operator 'IS  NULL' is not supported");
  EXPECT_EQ(parse_key_operator("not like").error(), "key operator 'NOT LIKE' is not supported");
  // A range such as >= can match many rows, which suits an UPDATE or DELETE but does not tell an
  // upsert which single row to update or insert.
  std::vector<KeySpec> ge{{"id", ">=", "AND"}};
  EXPECT_EQ(check_key_match_for_upsert("upsert", ge).error(),
            "UPSERT matches rows on the key columns with '=' and AND: operator '>=' / 'AND' on 'id' is only for UPDATE "
            "and DELETE");
  EXPECT_TRUE(check_key_match_for_upsert("update", ge).ok());
  std::vector<KeySpec> xr{{"c", "=", "xor"}};
  EXPECT_EQ(check_key_match_for_upsert("delete", xr).error(), "key logic 'xor' is not supported (AND or OR)");
}

TEST(StatementBuilders, WhereClauseNumbersAndConnectors) {
  RowPairs pairs{{"a", 1}, {"b", 2}, {"c", 3}};
  // The logic word of a key joins it to the key before it: the "or" of b stands in front of b and
  // the AND of c in front of c. The word of the first key is not used.
  std::vector<KeySpec> specs{{"a", "=", "OR"}, {"b", "=", "or"}, {"c", "=", "AND"}};
  auto w = build_key_where_clause({"a", "b", "c"}, specs, pairs, std::nullopt, false, 1, false);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->text, "a = $1 OR b = $2 AND c = $3");
  // Numbering starts at 4, as it must when the statement has already used $1 to $3 before its
  // WHERE.
  auto later = build_key_where_clause({"a", "b"}, std::nullopt, pairs, std::nullopt, false, 4, false);
  EXPECT_EQ(later->text, "a = $4 AND b = $5");
  // Templates with and without the value; an operator without a value needs no field.
  DbFunctions f{{"email", "lower($VALUE)"}, {"version", "0"}};
  RowPairs row{{"email", "X@Y"}};
  // Only email binds a value. The template of version has no $VALUE, so its text stands alone and
  // the row needs no version field.
  std::vector<KeySpec> s2{{"email", "=", "AND"}, {"version", "=", "AND"}, {"gone", "is not null", "AND"}};
  auto t = build_key_where_clause({"email", "version", "gone"}, s2, row, f, true, 1, false);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->text, "email = lower(?) AND version = 0 AND gone IS NOT NULL");
  EXPECT_EQ(t->values.size(), 1u);
  EXPECT_EQ(build_key_where_clause({}, std::nullopt, row, std::nullopt, true, 1, false).error(),
            "UPDATE/DELETE need at least one key column (WHERE)");
  EXPECT_EQ(build_key_where_clause({"id"}, std::nullopt, row, std::nullopt, true, 1, false).error(),
            "key field 'id' is missing in the row");
}

TEST(StatementBuilders, ValuePlaceholdersAndColumnSelection) {
  RowPairs pairs{{"a", 1}, {"b", "x"}, {"c", 2}};
  DbFunctions f{{"b", "UPPER($VALUE)"}, {"c", "now()"}};
  // The template of c does not use its value, so it takes no number and is marked as not binding;
  // the row value 2 has no marker to go to.
  auto e = build_value_placeholders(pairs, f, false);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].expression, "$1");
  EXPECT_EQ(e[1].expression, "UPPER($2)");
  EXPECT_EQ(e[2].expression, "now()");
  EXPECT_FALSE(e[2].binds);
  Json rec{{"a", 1}, {"notes", "n"}, {"b", 2}};
  // Leaving out notes keeps a and b. The next two checks show that exclusion wins over inclusion,
  // and that an empty include list selects nothing while an absent one sets no limit.
  EXPECT_EQ(select_write_columns(rec, std::nullopt, std::vector<std::string>{"notes"}).size(), 2u);
  EXPECT_TRUE(select_write_columns(rec, std::vector<std::string>{"a"}, std::vector<std::string>{"a"}).empty());
  EXPECT_TRUE(select_write_columns(rec, std::vector<std::string>{}, std::nullopt).empty());
}

TEST(StatementBuilders, NameChecks) {
  // MySQL names are put in backticks, so a space is allowed there, while a backtick inside the
  // name would end the quoting.
  EXPECT_TRUE(validate_column_name("order date", "mysql").ok());
  EXPECT_EQ(validate_column_name("order date", "postgresql").error(),
            "invalid column/key name \"order date\": use letters, digits and _ (or map the field to a valid column in "
            "the sink mapping)");
  EXPECT_FALSE(validate_column_name("a`b", "mysql").ok());
  // Quotes, backslashes and control characters are shown escaped.
  EXPECT_EQ(validate_column_name(std::string("a\"b\\c\n\r\t\0\x01\x7f", 11), "postgresql").error(),
            "invalid column/key name \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{7f}\": use letters, digits and _ (or map the "
            "field to a valid column in the sink mapping)");
  // The third name opens a quote and then has only a doubled quote, which stands for a quote
  // character, so the quoted name is never closed.
  for (const char* bad : {"x; DROP TABLE t", "a--", "\"a\"\"", "", "1a", "a b"})
    EXPECT_FALSE(validate_column_name(bad, "sqlite").ok()) << bad;
  EXPECT_TRUE(validate_column_name("\"Mixed \"\"q\"\"\"", "postgresql").ok());
  EXPECT_TRUE(validate_write_target("sales.orders", {}, std::nullopt, std::nullopt, "postgresql").ok());
  // The dot inside the quotes belongs to the name, so this has two parts; a name with three parts
  // is refused next.
  EXPECT_TRUE(validate_write_target("\"a.b\".orders", {}, std::nullopt, std::nullopt, "postgresql").ok());
  EXPECT_EQ(validate_write_target("a.b.c", {}, std::nullopt, std::nullopt, "postgresql").error(),
            "invalid table name \"a.b.c\"");
  EXPECT_FALSE(validate_write_target("t; DROP TABLE x", {}, std::nullopt, std::nullopt, "sqlite").ok());
  // Keys, include list and generated-key column are names too.
  EXPECT_FALSE(validate_write_target("t", {"ok", "bad name"}, std::nullopt, std::nullopt, "sqlite").ok());
  EXPECT_FALSE(validate_write_target("t", {}, std::nullopt, std::string("x)"), "sqlite").ok());
  // Each part gets its own backticks. One pair around the whole would name a single table with a
  // dot in its name.
  EXPECT_EQ(mysql_table_name("sales.orders"), "`sales`.`orders`");
  EXPECT_EQ(mysql_table_name("orders"), "`orders`");
}

TEST(StatementBuilders, CreateTableText) {
  // The two flags are nullable and primary key, in that order: id gets NOT NULL and goes into the
  // PRIMARY KEY clause, name gets neither.
  std::vector<CreateColumn> cols{{"id", "BIGINT", false, true}, {"name", "TEXT", true, false}};
  EXPECT_EQ(*build_create_table_sql("sales.orders", cols, true),
            "CREATE TABLE IF NOT EXISTS sales.orders (\n  id BIGINT NOT NULL,\n  name TEXT,\n  PRIMARY KEY (id)\n)");
  // Key columns marked nullable get no NOT NULL of their own, and several keys share one clause at
  // the end.
  std::vector<CreateColumn> two_pk{{"a", "INT", true, true}, {"b", "", true, true}};
  EXPECT_EQ(*build_create_table_sql("t", two_pk, false), "CREATE TABLE t (\n  a INT,\n  b ,\n  PRIMARY KEY (a, b)\n)");
  EXPECT_FALSE(build_create_table_sql("t", {}, true).has_value());
}

TEST(StatementBuilders, SmallHelpers) {
  // Each character that does not fit becomes one underscore, so the space and the # give two in a
  // row. Letters outside ASCII are kept, as the next case shows.
  EXPECT_EQ(node_savepoint_name("load-orders #2"), "sp_load_orders__2");
  EXPECT_EQ(node_savepoint_name("größe"), "sp_größe");
  EXPECT_EQ(split_sql_statements(" a ;; ;b;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_sql_statements("  ").empty());
  EXPECT_EQ(qualified_table_name("t", std::string("s")), "s.t");
  EXPECT_EQ(qualified_table_name("t", std::string()), "t");
  // A null key is written as IS NULL, since a comparison with = never matches null in SQL. It
  // takes no marker, which leaves one value for two key columns.
  auto pg = build_identity_lookup_query("postgresql", "orders", std::string("sales"), {"code", "region"}, "id",
                                        Json{{"code", "A"}, {"region", nullptr}}, std::nullopt);
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(pg->sql, "SELECT id FROM sales.orders WHERE code = $1 AND region IS NULL");
  EXPECT_EQ(pg->values.size(), 1u);
  auto my = build_identity_lookup_query("mysql", "orders", std::nullopt, {"code"}, "id", Json{{"code", "A"}},
                                        std::nullopt);
  EXPECT_EQ(my->sql, "SELECT `id` FROM `orders` WHERE `code` = ?");
}

}  // namespace
}  // namespace velmora::db::sql_write
