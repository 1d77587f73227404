/*
 * Checks the rules for putting names into SQL text: which identifiers may be used as they stand,
 * how others are quoted, and which table references and order lists are accepted. The functions
 * take plain strings and keep no state between calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/sql_identifier.h"

namespace velmora::db {
namespace {

TEST(SqlIdentifier, SafeNames) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool safe;
  };
  // Letters outside ASCII are accepted, and digits or $ after the first character. A quoted name
  // needs its inner quotes doubled, and cannot be empty or hold a zero byte; the s suffix keeps
  // that byte in the test string.
  const Case cases[] = {
      {"customer_id", true}, {"_tmp", true}, {"Prezzo$2", true}, {"citt\xc3\xa0", true}, {"\xc2\xaa" "b", true},
      {"x\xd9\xa3", true},   {"2col", false}, {"$x", false},     {"order-id", false},  {"first name", false},
      {"a.b", false},        {"", false},     {"\"Order Id\"", true}, {"\"a\"\"b\"", true}, {"\"a\"b\"", false},
      {"\"\"", false},       {"\"a\0b\""s, false}, {"\"abc", false}, {"a\xff", false}, {"a`b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_identifier(c.name), c.safe) << c.name;
}

TEST(SqlIdentifier, Quoting) {
  // The flag selects backticks over double quotes, and just the quote in use is doubled.
  EXPECT_EQ(quote_identifier(false, "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(true, "a`b"), "`a``b`");
  EXPECT_EQ(quote_identifier(true, " a\"b "), "` a\"b `");
}

TEST(SqlIdentifier, TableReferencesAndOrderLists) {
  EXPECT_TRUE(check_table_reference("sales.t").ok());
  // The dot inside the second quoted part belongs to the name and does not start a third part.
  EXPECT_TRUE(check_table_reference("\"my schema\".\"t.x\"").ok());
  EXPECT_FALSE(check_table_reference("t; DROP TABLE x").ok());
  EXPECT_FALSE(check_table_reference("t--").ok());
  for (const char* ok : {"id", "id DESC", "a asc nulls last, b", "t.\"Col X\" DESC NULLS FIRST"})
    EXPECT_TRUE(check_order_by(ok).ok()) << ok;
  // Positions such as "1", expressions, repeated directions and unfinished lists are refused, not
  // just statement separators.
  for (const char* bad : {"id; DELETE FROM t", "1", "id DESC DESC", "(SELECT 1)", "id,", "id NULLS"})
    EXPECT_FALSE(check_order_by(bad).ok()) << bad;
}

}  // namespace
}  // namespace velmora::db
