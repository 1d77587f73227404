#include "base/counting_decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmora::numbers {
namespace {

// One writer given numbers in turn writes the text of each, whatever came before it: steps of
// one to nine across new digits and carries through several nines, the same number again,
// steps of ten or more, going back, negative numbers, both ends of the ranges.
TEST(CountingDecimal, WritesEachNumberWhateverCameBefore) {
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMaxI = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::uint64_t> unsigned_runs = {
      0, 0, 1, 9, 10, 11, 19, 27, 95, 102, 999, 1000, 1000, 1009, 99999, 100008, 100018, 100028,
      7, 5, 9999999999999999999u, 10000000000000000000u, kMaxU - 9, kMaxU, 0, kMaxU - 1, kMaxU, 3};
  CountingDecimal writer;
  for (const std::uint64_t n : unsigned_runs) {
    char text[20];
    EXPECT_EQ(std::string(text, writer.put(n, text)), std::to_string(n));
  }
  const std::vector<std::int64_t> signed_runs = {
      -1, 0, 1, -5, -4, 9, 18, kMinI, kMinI + 1, kMaxI - 3, kMaxI, -kMaxI, 0, 2, 4, 13, 22};
  CountingDecimal signed_writer;
  for (const std::int64_t n : signed_runs) {
    char text[20];
    EXPECT_EQ(std::string(text, signed_writer.put(n, text)), std::to_string(n));
  }
}

}  // namespace
}  // namespace velmora::numbers
