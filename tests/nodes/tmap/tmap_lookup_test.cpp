// The lookup table of a tmap: rows found by key text, grouped by key in arrival order, after
// the table has grown well past its first size.
#include "nodes/tmap/tmap_lookup.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::nodes::tmap {
namespace {

plan::Row numbered(std::int64_t n) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "n", plan::Value::integer(n));
  return row;
}

TEST(TMapLookupTable, GroupsRowsByKeyInArrivalOrder) {
  LookupTable empty;
  empty.seal();
  EXPECT_TRUE(empty.find("").empty());
  EXPECT_EQ(empty.key_count(), 0u);

  // 700 rows under 300 keys, interleaved: key k gets rows k, k + 300 and (below 100) k + 600.
  // Keys that differ only by a prefix ("1", "10", "100") or are empty must stay apart.
  LookupTable table;
  auto key_of = [](std::int64_t n) { return n % 300 == 0 ? std::string() : std::to_string(n % 300); };
  for (std::int64_t n = 0; n < 700; ++n) table.add(key_of(n), numbered(n));
  table.seal();
  EXPECT_EQ(table.key_count(), 300u);
  for (std::int64_t k = 0; k < 300; ++k) {
    std::vector<std::int64_t> want{k, k + 300};
    if (k < 100) want.push_back(k + 600);
    std::vector<std::int64_t> got;
    for (const plan::Row& row : table.find(key_of(k))) got.push_back(row.values.at(0).as_int());
    EXPECT_EQ(got, want) << "key '" << key_of(k) << "'";
  }
  EXPECT_TRUE(table.find("300").empty());
  EXPECT_TRUE(table.find("01").empty());
}

// An integer finds exactly the rows its text finds: texts that only read as an integer
// ("07", "-0", "+7", " 7", "7.0") stay apart from it.
TEST(TMapLookupTable, IntegerKeysFindWhatTheirTextFinds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::string> keys{"7", "07", "+7", " 7", "7.0", "-0", "0", "-12", "",
                                      "x", std::to_string(kMin), std::to_string(kMax), "9223372036854775808"};
  LookupTable table;
  for (std::size_t i = 0; i < keys.size(); ++i) table.add(keys[i], numbered(static_cast<std::int64_t>(i)));
  // Enough integer keys for the index to grow past its first size.
  for (std::int64_t n = 1000; n < 1100; ++n) table.add(std::to_string(n), numbered(n));
  table.add("7", numbered(77));
  table.seal();
  auto expect_same = [](const LookupTable& t, std::initializer_list<std::int64_t> probes) {
    for (std::int64_t probe : probes) {
      std::vector<std::int64_t> by_text, by_integer;
      for (const plan::Row& row : t.find(std::to_string(probe))) by_text.push_back(row.values.at(0).as_int());
      for (const plan::Row& row : t.find_integer(probe)) by_integer.push_back(row.values.at(0).as_int());
      EXPECT_EQ(by_integer, by_text) << probe;
    }
  };
  expect_same(table, {7, 0, -12, 12, kMin, kMax, 1000, 1099, 1100, -7, 70});
  EXPECT_EQ(table.find_integer(7).size(), 2u);

  // Integer keys filling their range (found by position), beside texts that are no integer's.
  LookupTable dense;
  for (std::int64_t n = -5; n < 300; n += (n % 7 == 0 ? 2 : 1)) dense.add(std::to_string(n), numbered(n));
  for (const char* text : {"07", "-0", "x", ""}) dense.add(text, numbered(1000));
  dense.add("299", numbered(2990));
  dense.seal();
  expect_same(dense, {-6, -5, 0, 1, 7, 8, 9, 298, 299, 300, kMin, kMax});
  EXPECT_EQ(dense.find_integer(299).size(), 2u);

  LookupTable texts;
  texts.add("07", numbered(1));
  texts.seal();
  EXPECT_TRUE(texts.find_integer(7).empty());
}

}  // namespace
}  // namespace velmora::nodes::tmap
