#pragma once
// Sums, means and extremes of lists of values, also taken one value at a time: a fold gives
// the same result over a stream as the list function over the whole list, so a node can keep
// one fold per group instead of the group's values.
#include <cstdint>
#include <optional>
#include <span>

#include "plan/decimal.h"
#include "plan/value.h"

namespace velmora::plan {

// Int, Decimal, or a String whose trimmed text is a plain decimal number (no exponent).
std::optional<Decimal> decimal_reading(const Value& v);

// Sum and mean. While every value is an Int and the sum fits, the sum is an Int; while every
// value reads as a decimal, a Decimal at the largest scale seen; otherwise a Float over the
// values that read as floats (numeric_reading), in order. Nulls are skipped.
class NumericFold {
 public:
  void add(const Value& v);
  // Null when nothing was added or nothing reads as a number.
  Value sum() const;
  // The decimal mean rounded half-even to (largest scale + 4, at most 28) places, trailing
  // zeros dropped; the Float mean when a value is not decimal or the decimal overflows.
  Value average() const;
  std::uint64_t count() const { return count_; }

 private:
  std::optional<Decimal> decimal_sum() const;

  std::uint64_t count_ = 0;
  bool all_int_ = true;
  bool all_decimal_ = true;
  bool decimal_overflowed_ = false;
  bool decimal_live_ = false;  // decimal_sum_ holds the sum; before that int_sum_ does
  std::int64_t int_sum_ = 0;
  Decimal decimal_sum_;
  std::uint32_t max_scale_ = 0;
  double float_sum_ = 0;
  std::uint64_t float_count_ = 0;
};

// The least or greatest value, as pick_extreme_value chooses it.
class ExtremeFold {
 public:
  explicit ExtremeFold(bool want_max) : want_max_(want_max) {}
  void add(const Value& v);
  Value result() const;

 private:
  bool want_max_;
  bool all_decimal_ = true;
  std::optional<Value> decimal_best_;
  Decimal decimal_best_value_;
  std::optional<Value> float_best_;
  double float_best_value_ = 0;
};

Value sum_values(std::span<const Value> values);
Value average_values(std::span<const Value> values);

}  // namespace velmora::plan
