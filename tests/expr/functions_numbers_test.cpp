/*
 * Checks logarithms, sign, negate, clamp and number formatting, mainly through tables run by
 * expect_cases. Numeric text is accepted as a number, while booleans and other text give null.
 */
#include <cmath>
#include <limits>

#include "expr/functions_test_support.h"

namespace velmora::expr::testing {
namespace {

// negate and clamp return doubles even for integers. clamp applies the lower bound first and the
// upper bound last, so 5 with bounds 10 and 0 rises to 10 and ends at 0. A NaN operand is passed
// over: a NaN value takes the lower bound, and a NaN bound has no effect.
TEST(NumberFunctions, LogarithmsSignNegateClamp) {
  expect_cases({
      {"ln", {I(0)}, N()},
      {"ln", {I(-1)}, N()},
      {"ln", {I(1)}, F(0.0)},
      {"log", {F(std::exp(2.0))}, F(2.0)},
      {"ln", {B(true)}, N()},
      {"ln", {F(kNaN)}, N()},
      {"ln", {S(" 1 ")}, F(0.0)},
      {"ln", {S("abc")}, N()},
      {"ln", {D("1.000")}, F(0.0)},
      {"log10", {I(1000)}, F(3.0)},
      {"log10", {S("inf")}, F(kInf)},
      {"log10", {F(0.0)}, N()},
      {"sign", {I(-7)}, I(-1)},
      {"sign", {S("0")}, I(0)},
      {"sign", {F(-0.0)}, I(0)},
      {"sign", {F(kNaN)}, I(0)},
      {"sign", {D("0.001")}, I(1)},
      {"sign", {B(false)}, N()},
      {"sign", {}, N()},
      {"negate", {I(5)}, F(-5.0)},
      {"negate", {S("-2.5")}, F(2.5)},
      {"negate", {J("[1]")}, N()},
      {"clamp", {I(15), I(0), I(10)}, F(10.0)},
      {"clamp", {I(5), I(10), I(0)}, F(0.0)},
      {"clamp", {S("x"), I(0), I(1)}, N()},
      {"clamp", {F(kNaN), I(0), I(10)}, F(0.0)},
      {"clamp", {F(kNaN), I(10), I(0)}, F(0.0)},
      {"clamp", {I(5), F(kNaN), I(3)}, F(3.0)},
      {"clamp", {I(5), I(0), F(kNaN)}, F(5.0)},
      {"clamp", {I(5), I(0)}, N()},
  });
}

// Decimals are limited to 0 through 15, so -3 acts as 0 and 20 as 15. Digits are grouped only when
// a fourth argument is given. 0.125 is an exact tie in binary and rounds to the even digit, 0.12.
TEST(NumberFunctions, FormatNumber) {
  expect_cases({
      {"format_number", {F(1234567.891), I(2)}, S("1234567.89")},
      {"format_number", {F(1234567.891), I(2), S(","), S(".")}, S("1.234.567,89")},
      {"format_number", {F(1234567.891), I(3), S("."), S(",")}, S("1,234,567.891")},
      {"format_number", {F(-1234.56), I(0), S("."), S(",")}, S("-1,235")},
      {"format_number", {F(-123.4), I(1), S("."), S(",")}, S("-123.4")},
      {"format_number", {F(-123456.4), I(1), S(" dec "), S("'")}, S("-123'456 dec 4")},
      {"format_number", {F(1.7), I(-3)}, S("2")},
      {"format_number", {I(1), I(20)}, S("1.000000000000000")},
      {"format_number", {I(1), I(INT64_MAX)}, S("1.000000000000000")},
      {"format_number", {F(1.5), S("x")}, N()},
      {"format_number", {S("x"), I(2)}, N()},
      {"format_number", {F(1.5)}, N()},
      {"format_number", {F(2.5), I(1), S("")}, S("25")},
      {"format_number", {F(0.125), I(2)}, S("0.12")},
      {"format_number", {F(1e21), I(0), S("."), S(",")}, S("1,000,000,000,000,000,000,000")},
      {"format_number", {F(-0.001), I(2)}, S("-0.00")},
      {"format_number", {D("1234.5678"), S("2"), S(","), S(".")}, S("1.234,57")},
      {"format_number", {F(kNaN), I(2)}, S("NaN")},
      {"format_number", {F(-kInf), I(2), S(","), S(".")}, S("-inf")},
  });
  // The largest double with the most decimals: 309 integer digits, grouped.
  Value big = call("format_number", {F(std::numeric_limits<double>::max()), I(15), S("."), S(",")});
  // Must be fatal, because the next line reads the value as a string.
  ASSERT_EQ(big.kind(), plan::ValueKind::String);
  // 309 digits need (309 - 1) / 3 = 102 separators, then one decimal point and 15 decimals: 427
  // bytes.
  EXPECT_EQ(big.as_string().size(), 309 + 102 + 1 + 15);
}

}  // namespace
}  // namespace velmora::expr::testing
