/*
 * Checks a decimal number with a 96-bit mantissa and up to 28 fraction digits: reading it from
 * text, calculating, comparing, rounding, and converting to and from machine numbers. Most tests
 * are tables whose texts become operands through decimal_of and whose results are turned back into
 * text by text_of. Comparing text makes the scale part of the check, so 2.50 and 2.5 count as
 * different results.
 */
#include "plan/decimal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::plan {
namespace {

// A text that does not parse is recorded as a failure and the test goes on with a default Decimal;
// ASSERT_TRUE cannot be used in a function that returns a value.
Decimal decimal_of(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

std::string text_of(const std::optional<Decimal>& d) { return d ? d->to_text() : "<none>"; }

TEST(Decimal, ParseKeepsScaleAndGivesText) {
  struct Case {
    const char* in;
    const char* text;
  };
  // The exponent moves the scale: 1.50e1 is 150 at scale 2 - 1, so 15.0. On a tie at the 29th
  // fraction digit the even neighbour wins: 85 at the end stays 8, 75 goes up to 8. For
  // 7922816251426433759354395033.56 one fraction digit would need the mantissa
  // 79228162514264337593543950336, one above the largest, so none is kept. A negative number that
  // rounds to zero loses its sign, while -0.0 keeps it.
  const Case cases[] = {
      {"5", "5"},
      {"5.50", "5.50"},
      {"007", "7"},
      {"1_000", "1000"},
      {"-_1", "-1"},
      {"1e3", "1000"},
      {"1.50e1", "15.0"},
      {"1.5E-3", "0.0015"},
      {".5", "0.5"},
      {"5.", "5"},
      {"+0.05", "0.05"},
      {"-0.0", "-0.0"},
      {"0e9", "0"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      // Excess fraction digits are rounded half-even to 28 fraction digits.
      {"0.12345678901234567890123456785", "0.1234567890123456789012345678"},
      {"0.12345678901234567890123456775", "0.1234567890123456789012345678"},
      {"1e-40", "0.0000000000000000000000000000"},
      {"-9.9e-999999999999", "0.0000000000000000000000000000"},
      {"0.00000000000000000000000000005000000001", "0.0000000000000000000000000001"},
      {"0.000000000000000000000000000049", "0.0000000000000000000000000000"},
      // The 96-bit mantissa leaves fewer fraction digits to a larger integral part.
      {"7922816251426433759354395033.56", "7922816251426433759354395034"},
      {"1.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "1.0000000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(Decimal::parse(c.in)), c.text) << c.in;
}

// Size is refused upwards only: 2^96 and a huge positive exponent give no value, while a huge
// negative exponent parses as zero.
TEST(Decimal, ParseRefusesWhatIsNotADecimal) {
  for (const char* in : {"", "+", "-", ".", "_1", "1.2.3", "abc", " 1", "1 ", "1e", "e5", "1e+", "inf", "0x10",
                         "2024-01-31", "1,5", "79228162514264337593543950336", "1e29",
                         "1e999999999999"})
    EXPECT_FALSE(Decimal::parse(in).has_value()) << in;
}

TEST(Decimal, ArithmeticKeepsScalesAndRounds) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* result;  // "<none>" for overflow or a zero divisor
  };
  // A sum takes the larger scale and a product adds the scales, while a quotient drops trailing
  // zeros, as 1.50 / 1 gives 1.5. 100 / 3 stops at 27 fraction digits, because a 28th would push
  // the mantissa past 96 bits. The product ending in 25 at scale 29 rounds to 2, the one ending in
  // 35 to 4. The remainder has the sign of the dividend.
  const Case cases[] = {
      {"1.5", '+', "2.25", "3.75"},
      {"1.50", '+', "1", "2.50"},
      {"1", '-', "1.00", "0.00"},
      {"-1.5", '+', "0.5", "-1.0"},
      {"0.1", '-', "0.3", "-0.2"},
      {"79228162514264337593543950335", '+', "1", "<none>"},
      {"-79228162514264337593543950335", '-', "1", "<none>"},
      // The exact sum does not fit 96 bits at scale 1: fewer digits, half-even.
      {"79228162514264337593543950334", '+', "0.5", "79228162514264337593543950334"},
      {"1.5", '*', "2.0", "3.00"},
      {"-0.5", '*', "0.5", "-0.25"},
      {"0.00000000000001", '*', "0.00000000000000005", "0.0000000000000000000000000000"},
      {"1.000000000000025", '*', "0.00000000000001", "0.0000000000000100000000000002"},
      {"1.000000000000035", '*', "0.00000000000001", "0.0000000000000100000000000004"},
      {"79228162514264337593543950335", '*', "2", "<none>"},
      {"6", '/', "2", "3"},
      {"1.50", '/', "1", "1.5"},
      {"1", '/', "4", "0.25"},
      {"1", '/', "3", "0.3333333333333333333333333333"},
      {"2", '/', "3", "0.6666666666666666666666666667"},
      {"100", '/', "3", "33.333333333333333333333333333"},
      {"-7", '/', "2", "-3.5"},
      {"1", '/', "0", "<none>"},
      // Divisors wider than 64 bits.
      {"39614081257132168796771975168", '/', "19807040628566084398385987584", "2"},
      {"1", '/', "79228162514264337593543950335", "0.0000000000000000000000000000"},
      {"7922816251426433759354395033.5", '/', "79228162514264337593543950335", "0.1"},
      {"79228162514264337593543950335", '/', "0.1", "<none>"},
      {"7", '%', "3", "1"},
      {"-7", '%', "3", "-1"},
      {"7.5", '%', "2", "1.5"},
      {"5", '%', "0.00", "<none>"},
  };
  for (const auto& c : cases) {
    Decimal a = decimal_of(c.a), b = decimal_of(c.b);
    std::optional<Decimal> r;
    switch (c.op) {
      case '+': r = decimal_add(a, b); break;
      case '-': r = decimal_sub(a, b); break;
      case '*': r = decimal_mul(a, b); break;
      case '/': r = decimal_div(a, b); break;
      case '%': r = decimal_mod(a, b); break;
    }
    EXPECT_EQ(text_of(r), c.result) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(Decimal, MulReducesToScale28HalfEven) {
  // 0.5 units of the 28th digit: the even neighbour wins.
  EXPECT_EQ(text_of(decimal_mul(decimal_of("0.00000000000000000000000000015"), decimal_of("1"))),
            "0.0000000000000000000000000002");
  // The exact product is 25 at scale 29, or 2.5 units of the last digit, and goes down to 2, where
  // 1.5 above went up to 2.
  EXPECT_EQ(text_of(decimal_mul(decimal_of("0.0000000000000000000000000025"), decimal_of("0.1"))),
            "0.0000000000000000000000000002");
}

TEST(Decimal, CompareIsExactAcrossScales) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The largest value and its tenth share one mantissa at scales 0 and 1, so bringing them to one
  // scale needs more than 96 bits. 9007199254740993 is 2^53 + 1, which a comparison through double
  // would find equal to its neighbour.
  const Case cases[] = {
      {"2", "2.00", 0},
      {"-0", "0.000", 0},
      {"0", "-1", 1},
      {"0", "0.0000000000000000000000000001", -1},
      {"-1", "1", -1},
      {"-1.5", "-1.4", -1},
      {"79228162514264337593543950335", "7922816251426433759354395033.5", 1},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000002", -1},
      {"9007199254740993", "9007199254740992", 1},
  };
  for (const auto& c : cases) {
    auto r = decimal_compare(decimal_of(c.a), decimal_of(c.b));
    int got = r < 0 ? -1 : r > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(decimal_compare(decimal_of(c.b), decimal_of(c.a)) == 0, c.expected == 0);
  }
}

TEST(Decimal, RoundsHalfAwayFromZero) {
  struct Case {
    const char* in;
    int digits;
    const char* out;
  };
  // Negative digits round to the left of the point: -1250 at -2 is a tie and goes away from zero
  // to -1300. Asking for more digits than there are adds no zeros, so 1.2 stays 1.2.
  const Case cases[] = {
      {"2.5", 0, "3"},      {"-2.5", 0, "-3"},   {"2.45", 1, "2.5"}, {"1.2", 3, "1.2"},
      {"1234.5", -2, "1200"}, {"-1250", -2, "-1300"}, {"0.4", 0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(decimal_of(c.in).round(c.digits)), c.out) << c.in << " " << c.digits;
  EXPECT_EQ(text_of(decimal_of("-1.7").rescale(0, Rounding::Floor)), "-2");
  EXPECT_EQ(text_of(decimal_of("-1.7").rescale(0, Rounding::TowardZero)), "-1");
  EXPECT_EQ(text_of(decimal_of("1.2").rescale(0, Rounding::Ceiling)), "2");
  // Unlike round, rescale pads to the scale asked for. That is why the largest value below has no
  // result at scale 1: its mantissa would have to grow tenfold.
  EXPECT_EQ(text_of(decimal_of("1.2").rescale(3, Rounding::HalfEven)), "1.200");
  EXPECT_EQ(text_of(decimal_of("79228162514264337593543950335").rescale(1, Rounding::HalfEven)), "<none>");
}

TEST(Decimal, ConvertsToAndFromDouble) {
  EXPECT_EQ(decimal_of("12").to_double(), 12.0);
  EXPECT_EQ(decimal_of("0.1").to_double(), 0.1);
  EXPECT_EQ(decimal_of("-2.50").to_double(), -2.5);
  EXPECT_EQ(decimal_of("1.0000000000000000000000000001").to_double(), 1.0);
  EXPECT_TRUE(std::isfinite(decimal_of("79228162514264337593543950335").to_double()));

  // The double's short decimal form is used, not its exact binary value, which would show further
  // digits within 28 places.
  EXPECT_EQ(text_of(Decimal::from_double(0.1)), "0.1");
  EXPECT_EQ(text_of(Decimal::from_double(-2.5e3)), "-2500");
  EXPECT_EQ(text_of(Decimal::from_double(1e-30)), "0.0000000000000000000000000000");
  EXPECT_EQ(text_of(Decimal::from_double(1e30)), "<none>");
  EXPECT_EQ(text_of(Decimal::from_double(std::nan(""))), "<none>");
  EXPECT_EQ(text_of(Decimal::from_double(-INFINITY)), "<none>");

  // The fraction is cut off before the range is checked, so this still fits; the next value is
  // 2^63, one too many.
  EXPECT_EQ(decimal_of("-9223372036854775808.9").to_i64(), INT64_MIN);
  EXPECT_EQ(decimal_of("9223372036854775808").to_i64(), std::nullopt);
  EXPECT_EQ(Decimal::from_i64(INT64_MIN).to_text(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_u64(UINT64_MAX).to_text(), "18446744073709551615");
  EXPECT_EQ(decimal_of("1.500").normalized().to_text(), "1.5");
}

}  // namespace
}  // namespace velmora::plan
