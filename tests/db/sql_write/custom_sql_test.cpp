/*
 * Compiles SQL texts with {name} placeholders and compares the two statement texts and two name
 * lists that come out, then feeds a compiled statement and a JSON record to the collecting step.
 * Compiling decides which braces are placeholders, and collecting turns the names into values: one
 * per distinct name for numbered markers, one per occurrence for question marks.
 */
#include "db/sql_write/custom_sql.h"

#include <gtest/gtest.h>

namespace velmora::db::sql_write {
namespace {

// distinct holds each name once in order of first use, which gives $1, $2; occurrences repeats a
// name for each ? it fills. {v}, {id}, {id} has two distinct names and three occurrences.
struct CompileCase {
  std::string sql, numbered, question;
  std::vector<std::string> distinct, occurrences;
};

TEST(CustomSql, CompilesBothPlaceholderStyles) {
  const std::vector<CompileCase> cases = {
      {"INSERT INTO t (a, b) VALUES ({a}, {b});", "INSERT INTO t (a, b) VALUES ($1, $2)",
       "INSERT INTO t (a, b) VALUES (?, ?)", {"a", "b"}, {"a", "b"}},
      {"UPDATE t SET x = {v} WHERE id = {id} OR parent = {id}", "UPDATE t SET x = $1 WHERE id = $2 OR parent = $2",
       "UPDATE t SET x = ? WHERE id = ? OR parent = ?", {"v", "id"}, {"v", "id", "id"}},
      {"BEGIN p({a}); END;", "BEGIN p($1); END;", "BEGIN p(?); END;", {"a"}, {"a"}},
      {"select 1 ;;", "select 1", "select 1", {}, {}},
      // Comments, quoted identifiers and braces that hold no name stay text, byte for byte.
      {"SELECT {a} -- {b}\n/* {c} */ \"{d}\" {1x} {a-b} {_a1}", "SELECT $1 -- {b}\n/* {c} */ \"{d}\" {1x} {a-b} $2",
       "SELECT ? -- {b}\n/* {c} */ \"{d}\" {1x} {a-b} ?", {"a", "_a1"}, {"a", "_a1"}},
      {"SELECT '{1}', {a}", "SELECT '{1}', $1", "SELECT '{1}', ?", {"a"}, {"a"}},
      {"-- {only}\n/* {comments} */", "-- {only}\n/* {comments} */", "-- {only}\n/* {comments} */", {}, {}},
      // Unterminated constructs run to the end.
      {"SELECT 'open {", "SELECT 'open {", "SELECT 'open {", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = compile_custom_sql(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    EXPECT_EQ(r->numbered_text, c.numbered) << c.sql;
    EXPECT_EQ(r->question_text, c.question) << c.sql;
    EXPECT_EQ(r->distinct_names, c.distinct) << c.sql;
    EXPECT_EQ(r->occurrence_names, c.occurrences) << c.sql;
  }
}

TEST(CustomSql, RefusesAPlaceholderInsideQuotes) {
  // The doubled quote in the second text does not end the literal, so {a} is still inside it.
  for (std::string sql : {"SELECT '{a}'", "SELECT 'it''s {a}'"}) {
    auto r = compile_custom_sql(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error(), "custom SQL: {a} is inside quotes: write {a} without quotes (the value is passed as a parameter)");
  }
}

TEST(CustomSql, CollectsTheRecordMembersOrFailsOnAMissingOne) {
  auto st = compile_custom_sql("UPDATE t SET x = {v} WHERE id = {id} OR parent = {id}");
  ASSERT_TRUE(st.ok());
  json::Json rec{{"id", 7}, {"v", "x"}};
  // The flag picks the numbered form: $2 serves both id markers, so 7 is sent once here and twice
  // in the question-mark form.
  auto numbered = collect_custom_sql_params(*st, rec, true);
  ASSERT_TRUE(numbered.ok());
  EXPECT_EQ(json::Json(*numbered).dump(), R"(["x",7])");
  auto question = collect_custom_sql_params(*st, rec, false);
  EXPECT_EQ(json::Json(*question).dump(), R"(["x",7,7])");
  auto missing = collect_custom_sql_params(*st, json::Json{{"v", 1}}, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "custom SQL: the field 'id' is not in the incoming row");
}

}  // namespace
}  // namespace velmora::db::sql_write
