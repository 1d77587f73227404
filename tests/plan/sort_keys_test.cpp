/*
 * Turns sort-key text into keys, orders rows by them and picks the smallest or largest of a list
 * of values. Keys made by parse_sort_keys or read_sort_keys carry a name and a direction;
 * sort_rows_by_keys applies them in place, and row_less_by_sort_keys compares two rows by them.
 * Expected results are short strings of keys, row ids or kind-tagged values, so order and kind
 * show in one comparison.
 */
#include "plan/sort_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/show_value.h"
#include "support/test_data.h"

namespace velmora::plan {
namespace {

// The brackets make blanks in a name visible: "[  v]" is a descending key whose name is a single
// space.
std::string keys_text(const std::vector<SortKey>& keys) {
  std::string out;
  for (const auto& k : keys) out += "[" + k.name + (k.descending ? " v]" : " ^]");
  return out;
}

TEST(SortKeys, ParsesPiecesSuffixesAndQuotes) {
  struct Case {
    const char* fields;
    bool default_descending;
    const char* keys;
  };
  // A piece is trimmed, then a final asc or desc in any letter case is taken off if whitespace and
  // something else stand before it, and then matching quotes are removed. So adesc stays a name,
  // and ' ' desc keeps its inner blank because the name is not trimmed again. The ideographic
  // space in the last case does not set off a suffix.
  const Case cases[] = {
      {"a, b DESC, `c d` asc, '', desc", false, "[a ^][b v][c d ^][desc ^]"},
      {"a\tdesc,adesc, b\tAsC", false, "[a v][adesc ^][b ^]"},
      {"a, b asc, c Desc", true, "[a v][b ^][c v]"},
      // The word alone, or with nothing but quotes before it, names nothing or a field.
      {" asc , ' ' desc, \"\" asc", false, "[asc ^][  v]"},
      // Split at commas before quotes are seen; mismatched quotes stay.
      {"`a,b`, 'x\", \" q \"", false, "[`a ^][b` ^]['x\" ^][ q  ^]"},
      {"", false, ""},
      {" , ,\u00a0", false, ""},
      {"  name\u3000desc ", false, "[name\u3000desc ^]"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_text(parse_sort_keys(c.fields, c.default_descending)), c.keys) << c.fields;
}

TEST(SortKeys, ReadSortKeysTakesTheDefaultDirectionFromItsText) {
  struct Case {
    const char* direction;
    const char* keys;
  };
  // Blanks and letter case in the direction do not matter, but the word must be exactly desc to
  // count, so "descending" leaves the default ascending. A key's own suffix wins: b asc stays
  // ascending under DESC.
  const Case cases[] = {
      {"DESC", "[a v][b ^]"}, {" desc\t", "[a v][b ^]"}, {"asc", "[a ^][b ^]"},
      {"", "[a ^][b ^]"},     {"descending", "[a ^][b ^]"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_text(read_sort_keys("a, b asc", c.direction)), c.keys) << c.direction;
}

using velmora::testing::make_row;

// Dereferences the id field unchecked, so each row passed in must have one.
std::string ids(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows) out += value_to_text(*get_row_field(r, "id")) + " ";
  return out;
}

TEST(SortKeys, SortsStablyWithEmptyValuesLastAscendingAndFirstDescending) {
  std::vector<Row> base = {
      make_row({{"id", Value::integer(1)}, {"k", Value::integer(2)}, {"g", Value::string("x")}}),
      make_row({{"id", Value::integer(2)}, {"g", Value::string("y")}}),  // no k at all
      make_row({{"id", Value::integer(3)}, {"k", Value::null()}, {"g", Value::string("x")}}),
      make_row({{"id", Value::integer(4)}, {"k", Value::string("10")}, {"g", Value::string("y")}}),
      make_row({{"id", Value::integer(5)}, {"k", Value::decimal(*Decimal::parse("2.00"))}, {"g", Value::string("x")}}),
      make_row({{"id", Value::integer(6)}, {"k", Value::integer(-1)}, {"g", Value::string("y")}}),
  };
  struct Case {
    const char* fields;
    const char* order;
  };
  // By k the order is -1, 2, 2.00, the text "10" read as a number, then rows 2 and 3 without a
  // value. Descending puts those two first, yet 2 still precedes 3 and 1 precedes 5: the direction
  // turns the comparison round, not the order of ties.
  const Case cases[] = {
      {"k", "6 1 5 4 2 3 "},
      {"k desc", "2 3 4 1 5 6 "},
      {"g desc, k", "6 4 2 1 5 3 "},
      {"missing", "1 2 3 4 5 6 "},
      {"", "1 2 3 4 5 6 "},
  };
  for (const auto& c : cases) {
    // Sorting works in place, so each case starts from a fresh copy in arrival order.
    auto rows = base;
    sort_rows_by_keys(rows, parse_sort_keys(c.fields, false));
    EXPECT_EQ(ids(rows), c.order) << c.fields;
  }
  auto keys = parse_sort_keys("k", false);
  EXPECT_FALSE(row_less_by_sort_keys(keys, base[0], base[4]));  // 2 and 2.00 are equal
  EXPECT_FALSE(row_less_by_sort_keys(keys, base[4], base[0]));
  // Without keys no row is less than another, which is why an empty key text keeps the arrival
  // order.
  EXPECT_FALSE(row_less_by_sort_keys({}, base[0], base[5]));
}

// NaN compares equal to every number, so the comparator is no strict weak ordering; the sort
// must still terminate, keep every row and leave the rows that are comparable in order.
TEST(SortKeys, MergeSortStaysSoundWithNaNAndLargeInputs) {
  // The fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<Row> rows;
  const std::size_t n = 2000;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows 0, 97, 194 and so on up to 1940 get NaN, 21 in all; the others get 0 to 49.
    Value k = i % 97 == 0 ? Value::floating(std::numeric_limits<double>::quiet_NaN())
                          : Value::integer(static_cast<std::int64_t>(rng() % 50));
    rows.push_back(make_row({{"id", Value::integer(static_cast<std::int64_t>(i))}, {"k", k}}));
  }
  auto sorted = rows;
  sort_rows_by_keys(sorted, parse_sort_keys("k", false));
  ASSERT_EQ(sorted.size(), n);
  // One flag per id: with the size already checked, n flags set means that no row was lost or
  // doubled.
  std::vector<bool> seen(n, false);
  for (const auto& r : sorted) seen[get_row_field(r, "id")->as_int()] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n));

  // Without NaN the result is the stable order: by k, then by arrival.
  std::vector<Row> plain;
  for (std::size_t i = 0; i < n; ++i)
    plain.push_back(make_row({{"id", Value::integer(static_cast<std::int64_t>(i))},
                              {"k", Value::integer(static_cast<std::int64_t>(rng() % 50))}}));
  sort_rows_by_keys(plain, parse_sort_keys("k", false));
  for (std::size_t i = 1; i < n; ++i) {
    auto a = get_row_field(plain[i - 1], "k")->as_int(), b = get_row_field(plain[i], "k")->as_int();
    ASSERT_LE(a, b) << i;
    // Ids were given in arrival order, so among equal k they must rise. With 2000 rows and 50
    // possible values of k, such neighbours are certain to occur.
    if (a == b) {
      ASSERT_LT(get_row_field(plain[i - 1], "id")->as_int(), get_row_field(plain[i], "id")->as_int()) << i;
    }
  }
}


TEST(SortKeys, PickExtremeValue) {
  const Value nan = Value::floating(std::numeric_limits<double>::quiet_NaN());
  auto dec = [](const char* s) { return Value::decimal(*Decimal::parse(s)); };
  auto str = [](const char* s) { return Value::string(s); };
  struct Case {
    std::vector<Value> values;
    const char* min;
    const char* max;
  };
  // If the values other than Null all read as Int or Decimal, they are compared exactly;
  // 9007199254740993 and its neighbour below would be the same double. Otherwise the comparison
  // uses doubles and skips what is no number there, including booleans: true would beat 0.5 if it
  // counted as 1. A winning Int or Decimal keeps its kind on that path, while the text 1e3 comes
  // back as Float.
  const Case cases[] = {
      {{}, "Null:", "Null:"},
      {{Value::null(), Value::null()}, "Null:", "Null:"},
      // Exact path: strings come back as the Decimal they read as.
      {{Value::integer(3), str("10")}, "Int:3", "Decimal:10"},
      {{str(" 10.50 "), Value::null(), Value::integer(-2)}, "Int:-2", "Decimal:10.50"},
      {{Value::integer(9007199254740993), Value::integer(9007199254740992)},
       "Int:9007199254740992",
       "Int:9007199254740993"},
      // Equal extremes: the earlier one wins.
      {{dec("2.0"), Value::integer(2), dec("2.00")}, "Decimal:2.0", "Decimal:2.0"},
      // Floating-point path.
      {{Value::integer(3), Value::floating(2.5)}, "Float:2.5", "Int:3"},
      {{Value::integer(1), str("abc")}, "Int:1", "Int:1"},
      {{Value::date("2024-01-01"), Value::date("2024-02-01")}, "Null:", "Null:"},
      {{str("1e3"), Value::integer(5)}, "Int:5", "Float:1000"},
      {{str(" 7 "), Value::floating(1.5)}, "Float:1.5", "Float:1.5"},  // the spaced text is skipped
      {{Value::boolean(true), dec("0.5"), Value::floating(0.25)}, "Float:0.25", "Decimal:0.5"},
      {{Value::floating(1.0), Value::integer(1)}, "Float:1", "Float:1"},
      // A NaN never wins over a number, wherever it stands.
      {{nan, Value::integer(4), Value::floating(-1)}, "Float:-1", "Int:4"},
      {{Value::integer(4), nan, Value::integer(6)}, "Int:4", "Int:6"},
      {{nan, str("x")}, "Float:NaN", "Float:NaN"},
      {{str("-inf"), Value::floating(3)}, "Float:-inf", "Float:3"},
  };
  for (const auto& c : cases) {
    std::string in;
    for (const auto& v : c.values) in += testing::show_value(v) + " ";
    // The flag false asks for the smallest value, true for the largest.
    EXPECT_EQ(testing::show_value(pick_extreme_value(c.values, false)), c.min) << in;
    EXPECT_EQ(testing::show_value(pick_extreme_value(c.values, true)), c.max) << in;
  }
}

}  // namespace
}  // namespace velmora::plan
