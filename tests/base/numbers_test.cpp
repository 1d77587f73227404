/*
 * Checks how numbers become text and back, and how 64-bit arithmetic behaves at its limits.
 * Malformed text gives an empty optional, while parse_float returns a too large number as an
 * infinity with a flag, so callers can tell the two apart. The integer tests feed the same extreme
 * values to wrapping, checked and saturating functions.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::numbers {
namespace {

TEST(FloatPlainText, ShortestPositionalWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},       {2.5, "2.5"},   {0.1, "0.1"},   {-0.0, "-0"},     {0.0, "0"},
      {-42.0, "-42"},   {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
      {18446744073709551616.0, "18446744073709551616"},   {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_to_plain_text(c.value), c.text) << c.text;
  // The smallest double is written as 5 in the 324th decimal place: two characters for "0.", 323
  // zeros and the 5 make 326.
  EXPECT_EQ(float_to_plain_text(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

TEST(ParseFloat, GrammarSignsAndSpecialValues) {
  struct Case {
    const char* text;
    double value;
  };
  const Case accepted[] = {
      {"1", 1},     {"+1.5", 1.5},  {"-2", -2},     {".5", 0.5},   {"5.", 5},
      {"1e3", 1000}, {"1E+3", 1000}, {"-1e-2", -0.01}, {"007", 7},
      {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"+INF", INFINITY},
  };
  for (const auto& c : accepted) {
    auto r = parse_float(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value, c.value) << c.text;
    EXPECT_FALSE(r->overflowed) << c.text;
  }
  auto nan = parse_float("NaN");
  ASSERT_TRUE(nan);
  // NaN is unequal even to itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(nan->value));
  EXPECT_TRUE(parse_float("nan"));

  // The whole text must be a number, without spaces, separators or hexadecimal. The last literal
  // is split so that the 1 is not read as part of the escape before it.
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "nan(1)",
                          "1.2.3", "++1", "+-1", "infinit", "1_000", "1,5", "\xC2\xA0" "1"}) {
    EXPECT_FALSE(parse_float(bad)) << bad;
  }
}

TEST(ParseFloat, RangeErrorsAreToldApart) {
  auto over = parse_float("1e400");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->overflowed);
  EXPECT_EQ(over->value, INFINITY);
  // The exponent has eighteen digits, more than an int can hold, and must still end as an overflow
  // with the sign of the number.
  auto neg_over = parse_float("-123456789e999999999999999999");
  ASSERT_TRUE(neg_over);
  EXPECT_TRUE(neg_over->overflowed);
  EXPECT_EQ(neg_over->value, -INFINITY);

  auto under = parse_float("1e-400");
  ASSERT_TRUE(under);
  // A number too small becomes zero without the flag, so only overflow is reported.
  EXPECT_FALSE(under->overflowed);
  EXPECT_EQ(under->value, 0.0);
  auto neg_under = parse_float("-0.000001e-400");
  ASSERT_TRUE(neg_under);
  EXPECT_EQ(neg_under->value, 0.0);
  // -0.0 equals 0.0, so the kept sign needs its own check.
  EXPECT_TRUE(std::signbit(neg_under->value));
  auto big_mantissa_small_exp = parse_float("1000000e-320");  // 1e-314, a subnormal
  ASSERT_TRUE(big_mantissa_small_exp);
  EXPECT_GT(big_mantissa_small_exp->value, 0.0);

  EXPECT_FALSE(parse_finite_float("1e400"));
  EXPECT_EQ(parse_finite_float("1e-400"), 0.0);
  EXPECT_EQ(parse_finite_float("inf"), INFINITY);  // written infinities are not an overflow
}

TEST(ParseIntegers, SignsDigitsAndOverflow) {
  EXPECT_EQ(parse_i64("0"), 0);
  EXPECT_EQ(parse_i64("+17"), 17);
  EXPECT_EQ(parse_i64("-17"), -17);
  EXPECT_EQ(parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* bad : {"", "-", "+", "9223372036854775808", "-9223372036854775809", "1.0", " 1",
                          "1 ", "+-1", "--1", "0x1", "1e3", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_i64(bad)) << bad;
  }
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64("+5"), 5u);
  // A minus sign is refused even before zero.
  for (const char* bad : {"", "+", "-1", "-0", "18446744073709551616", "1.5", " 5"}) {
    EXPECT_FALSE(parse_u64(bad)) << bad;
  }
}

TEST(IntegerArithmetic, WrapsCheckedAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(wrapping_add(kMax, 1), kMin);
  EXPECT_EQ(wrapping_sub(kMin, 1), kMax);
  // Twice 2^63 - 1 is 2^64 - 2, which wraps to -2.
  EXPECT_EQ(wrapping_mul(kMax, 2), -2);
  EXPECT_EQ(wrapping_neg(kMin), kMin);
  EXPECT_EQ(wrapping_neg(5), -5);

  EXPECT_FALSE(checked_add(kMax, 1));
  EXPECT_FALSE(checked_sub(kMin, 1));
  EXPECT_FALSE(checked_mul(kMin, -1));
  EXPECT_FALSE(checked_div(kMin, -1));
  // The remainder would be 0, but the division behind it overflows, so it is refused as well.
  EXPECT_FALSE(checked_rem(kMin, -1));
  EXPECT_FALSE(checked_div(1, 0));
  EXPECT_FALSE(checked_rem(1, 0));
  // Division cuts toward zero and the remainder takes the dividend's sign: -3 * 2 - 1 = -7.
  EXPECT_EQ(checked_div(-7, 2), -3);
  EXPECT_EQ(checked_rem(-7, 2), -1);
  EXPECT_EQ(checked_add(2, 3), 5);

  EXPECT_EQ(saturating_to_i64(NAN), 0);
  EXPECT_EQ(saturating_to_i64(1e300), kMax);
  EXPECT_EQ(saturating_to_i64(-1e300), kMin);
  // This is 2^63, one more than the largest value, so it saturates; -2^63 below fits exactly.
  EXPECT_EQ(saturating_to_i64(9223372036854775808.0), kMax);
  EXPECT_EQ(saturating_to_i64(-9223372036854775808.0), kMin);
  EXPECT_EQ(saturating_to_i64(-2.9), -2);
  EXPECT_EQ(saturating_to_u64(-1.0), 0u);
  EXPECT_EQ(saturating_to_u64(NAN), 0u);
  EXPECT_EQ(saturating_to_u64(INFINITY), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_to_u64(2.9), 2u);
}

}  // namespace
}  // namespace velmora::numbers
