/*
 * Folds values one at a time into a sum, an average or an extreme, skipping Nulls. An exact result
 * and a double are carried side by side, so when a value has no decimal reading, the answer comes
 * from the double without a second pass over the input. That switch is one way within a fold.
 */
#include "plan/value_folds.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/text.h"

namespace velmora::plan {

std::optional<Decimal> decimal_reading(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      return Decimal::from_i64(v.as_int());
    case ValueKind::Decimal:
      return v.as_decimal();
    case ValueKind::String: {
      std::string_view t = text::trim(v.as_string());
      // An exponent is refused here, so "1e3" leaves the exact path and counts only through
      // numeric_reading.
      if (t.find_first_of("eE") != std::string_view::npos) return std::nullopt;
      return Decimal::parse(t);
    }
    default:
      return std::nullopt;
  }
}

void NumericFold::add(const Value& v) {
  if (v.is_null()) return;
  ++count_;
  // Summed even while the exact sum holds, because a later Float or a decimal overflow makes this
  // the only usable total.
  if (auto f = numeric_reading(v)) {
    float_sum_ += *f;
    ++float_count_;
  }
  if (!all_decimal_ || decimal_overflowed_) {
    all_int_ = false;
    return;
  }
  if (v.kind() == ValueKind::Int && !decimal_live_) {
    if (auto s = numbers::checked_add(int_sum_, v.as_int())) {
      int_sum_ = *s;
      return;
    }
    // The Int sum leaves 64 bits: the rest is summed as a decimal, exactly.
    all_int_ = false;
  } else if (v.kind() != ValueKind::Int) {
    all_int_ = false;
  }
  auto d = decimal_reading(v);
  if (!d) {
    all_decimal_ = false;
    return;
  }
  // The Int total so far seeds the decimal one, and the value that did not fit is added next:
  // 9223372036854775807 then 1 gives 9223372036854775808.
  if (!decimal_live_) {
    decimal_sum_ = Decimal::from_i64(int_sum_);
    decimal_live_ = true;
  }
  max_scale_ = std::max(max_scale_, d->scale());
  if (auto s = decimal_add(decimal_sum_, *d)) {
    decimal_sum_ = *s;
  } else {
    decimal_overflowed_ = true;
  }
}

std::optional<Decimal> NumericFold::decimal_sum() const {
  if (!all_decimal_ || decimal_overflowed_) return std::nullopt;
  return decimal_live_ ? decimal_sum_ : Decimal::from_i64(int_sum_);
}

Value NumericFold::sum() const {
  if (count_ == 0) return Value::null();
  if (all_int_) return Value::integer(int_sum_);
  if (auto d = decimal_sum()) return Value::decimal(*d);
  return float_count_ ? Value::floating(float_sum_) : Value::null();
}

Value NumericFold::average() const {
  if (count_ == 0) return Value::null();
  if (auto d = decimal_sum()) {
    // A decimal sum exists only if every counted value went into it, so count_ is the divisor; the
    // double mean below divides by float_count_, since a Bool, say, is counted but not summed.
    // Ints 1, 1, 2 have scale 0, so 4/3 is kept to four places, 1.3333.
    if (auto q = decimal_div(*d, Decimal::from_u64(count_))) {
      const std::uint32_t places = std::min<std::uint32_t>(max_scale_ + 4, Decimal::kMaxScale);
      std::optional<Decimal> rounded = q->scale() > places ? q->rescale(places, Rounding::HalfEven) : q;
      if (rounded) {
        if (rounded->is_zero()) return Value::decimal(Decimal::from_i64(0));
        return Value::decimal(rounded->normalized());
      }
    }
  }
  return float_count_ ? Value::floating(float_sum_ / static_cast<double>(float_count_)) : Value::null();
}

void ExtremeFold::add(const Value& v) {
  if (v.is_null()) return;
  if (all_decimal_) {
    if (auto d = decimal_reading(v)) {
      const auto c = decimal_best_ ? decimal_compare(*d, decimal_best_value_) : std::strong_ordering::equal;
      // Strict comparison keeps the first of equal values: 1.5 followed by 1.50 stays 1.5.
      if (!decimal_best_ || (want_max_ ? c > 0 : c < 0)) {
        decimal_best_ = v;
        decimal_best_value_ = *d;
      }
    } else {
      all_decimal_ = false;
      decimal_best_.reset();
    }
  }
  auto f = numeric_reading(v);
  if (!f) return;
  bool better;
  // A leading NaN is held only until a number arrives.
  if (!float_best_)
    better = true;
  else if (std::isnan(*f))
    better = false;  // a NaN is never chosen over a number
  else if (std::isnan(float_best_value_))
    better = true;
  else
    better = want_max_ ? *f > float_best_value_ : *f < float_best_value_;
  if (better) {
    float_best_ = v;
    float_best_value_ = *f;
  }
}

Value ExtremeFold::result() const {
  if (all_decimal_) {
    if (!decimal_best_) return Value::null();
    // A winning String is returned as the number it was read as; other kinds come back unchanged.
    if (decimal_best_->kind() == ValueKind::String) return Value::decimal(decimal_best_value_);
    return *decimal_best_;
  }
  if (!float_best_) return Value::null();
  if (float_best_->kind() == ValueKind::String) return Value::floating(float_best_value_);
  return *float_best_;
}

Value sum_values(std::span<const Value> values) {
  NumericFold fold;
  for (const Value& v : values) fold.add(v);
  return fold.sum();
}

Value average_values(std::span<const Value> values) {
  NumericFold fold;
  for (const Value& v : values) fold.add(v);
  return fold.average();
}

}  // namespace velmora::plan
