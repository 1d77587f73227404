// The lookup table of a tmap: rows found by key text, grouped by key in arrival order, after
// the table has grown well past its first size.
#include "nodes/tmap/tmap_lookup.h"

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

}  // namespace
}  // namespace velmora::nodes::tmap
