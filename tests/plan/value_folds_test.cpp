// Sums and means of value lists: the kind of each result (Int, Decimal, Float, Null) and the
// decimal scale, over Int, Decimal, Float, text and Null inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plan/value_folds.h"
#include "support/show_value.h"

namespace velmora::plan {
namespace {

Value decimal_of(const char* s) { return Value::decimal(*Decimal::parse(s)); }
Value text_of(const char* s) { return Value::string(s); }
Value int_of(std::int64_t v) { return Value::integer(v); }
Value float_of(double v) { return Value::floating(v); }

TEST(ValueFolds, SumAndAverageKinds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<Value> values;
    const char* sum;
    const char* avg;
  };
  const Case cases[] = {
      {{}, "Null:", "Null:"},
      {{Value::null(), Value::null()}, "Null:", "Null:"},
      {{int_of(2), int_of(3)}, "Int:5", "Decimal:2.5"},
      {{int_of(2), text_of("3.50")}, "Decimal:5.50", "Decimal:2.75"},
      {{int_of(2), float_of(0.5)}, "Float:2.5", "Float:1.25"},
      {{int_of(2), text_of("abc")}, "Float:2", "Float:2"},  // the text is skipped by the float path
      {{text_of("x"), text_of("y")}, "Null:", "Null:"},
      {{int_of(1), int_of(2)}, "Int:3", "Decimal:1.5"},
      {{int_of(1), int_of(2), int_of(2)}, "Int:5", "Decimal:1.6667"},
      {{int_of(0), int_of(0)}, "Int:0", "Decimal:0"},
      {{int_of(2), int_of(4)}, "Int:6", "Decimal:3"},
      {{int_of(1), int_of(1), int_of(2)}, "Int:4", "Decimal:1.3333"},
      {{int_of(1), float_of(2.0)}, "Float:3", "Float:1.5"},
      {{decimal_of("0.10"), decimal_of("0.20"), Value::null()}, "Decimal:0.30", "Decimal:0.15"},
      {{decimal_of("1.5"), int_of(-1), decimal_of("-0.50")}, "Decimal:0.00", "Decimal:0"},
      // An Int overflow moves to Decimal, exactly; the mean stays decimal too.
      {{int_of(kMax), int_of(1)}, "Decimal:9223372036854775808", "Decimal:4611686018427387904"},
      {{int_of(kMax), int_of(kMax), int_of(-kMax)}, "Decimal:9223372036854775807", "Decimal:3074457345618258602.3333"},
      // Texts: trimmed for the decimal path; an exponent is not a decimal number.
      {{text_of(" 4 "), int_of(1)}, "Decimal:5", "Decimal:2.5"},
      {{text_of("1e1"), int_of(1)}, "Float:11", "Float:5.5"},
      {{Value::boolean(true), int_of(1)}, "Float:1", "Float:1"},
      {{float_of(std::numeric_limits<double>::quiet_NaN()), int_of(1)}, "Float:NaN", "Float:NaN"},
      // A decimal sum beyond 96 bits falls back to floats.
      {{decimal_of("79228162514264337593543950335"), int_of(1)}, "Float:79228162514264337593543950336",
       "Float:39614081257132168796771975168"},
  };
  for (const Case& c : cases) {
    std::string in;
    for (const Value& v : c.values) in += testing::show_value(v) + " ";
    EXPECT_EQ(testing::show_value(sum_values(c.values)), c.sum) << in;
    EXPECT_EQ(testing::show_value(average_values(c.values)), c.avg) << in;
  }
}

TEST(ValueFolds, AverageRoundsHalfEvenAtFourMorePlacesCappedAt28) {
  EXPECT_EQ(testing::show_value(average_values(std::vector<Value>{decimal_of("0.00001"), decimal_of("0.00002")})),
            "Decimal:0.000015");
  // 1/3 at scale 25 + 4 is cut to 28 places.
  EXPECT_EQ(testing::show_value(average_values(std::vector<Value>{decimal_of("1.0000000000000000000000000"), int_of(0), int_of(0)})),
            "Decimal:0.3333333333333333333333333333");
  EXPECT_EQ(testing::show_value(average_values(std::vector<Value>{decimal_of("0.00001"), int_of(0)})), "Decimal:0.000005");
  EXPECT_EQ(testing::show_value(average_values(std::vector<Value>{int_of(1), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0)})),
            "Decimal:0.125");
  EXPECT_EQ(testing::show_value(average_values(std::vector<Value>{int_of(1), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0),
                                                                   int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0),
                                                                   int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0),
                                                                   int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0), int_of(0)})),
            "Decimal:0.0312");  // 0.03125 -> 0.0312 (half to even)
}

}  // namespace
}  // namespace velmora::plan
