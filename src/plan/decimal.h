#pragma once
// Fixed-point decimal: unsigned 96-bit mantissa m, scale s (0..28) and a sign; the value is
// m / 10^s. The scale is kept as produced, so 1.50 and 1.5 are different texts of equal
// values. Every operation that cannot hold its exact result rounds (half-even unless
// stated) and gives nullopt when even the integral part does not fit: never a wrong value.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::plan {

enum class Rounding {
  HalfEven,          // banker's rounding, used by the arithmetic
  HalfAwayFromZero,  // used by round()
  TowardZero,
  Floor,    // toward negative infinity
  Ceiling,  // toward positive infinity
};

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  constexpr Decimal() = default;

  // nullopt when mantissa >= 2^96 or scale > 28.
  static std::optional<Decimal> from_parts(unsigned __int128 mantissa, std::uint32_t scale, bool negative);
  static Decimal from_i64(std::int64_t v);
  static Decimal from_u64(std::uint64_t v);
  // The shortest digits that read back to d, rounded to 28 fraction digits; nullopt for NaN,
  // the infinities and magnitudes of 2^96 and more.
  static std::optional<Decimal> from_double(double d);
  // Plain form: optional sign, digits with at most one ".", at least one digit ("5." and ".5"
  // accepted), "_" after the first character skipped. Else the scientific form: a plain
  // mantissa, "e" or "E", an optionally signed integer exponent. No blanks anywhere. Fraction
  // digits beyond what 96 bits and scale 28 can hold are rounded half-even; an integral
  // part that does not fit gives nullopt.
  static std::optional<Decimal> parse(std::string_view text);

  unsigned __int128 mantissa() const {
    return (static_cast<unsigned __int128>(hi_) << 64) | (static_cast<unsigned __int128>(mid_) << 32) | lo_;
  }
  std::uint32_t scale() const { return scale_; }
  bool negative() const { return negative_; }
  bool is_zero() const { return lo_ == 0 && mid_ == 0 && hi_ == 0; }

  // Digits with exactly scale() fraction digits ("0.05", "1.50", "-3"); "-" when the sign is set.
  std::string to_text() const;
  // round((i + f) * 10^s) / 10^s with i and f the integral and fractional parts as doubles;
  // always finite.
  double to_double() const;
  // Integral part (toward zero); nullopt outside the signed 64-bit range.
  std::optional<std::int64_t> to_i64() const;

  Decimal negated() const;
  Decimal abs() const;
  // The same value at another scale: a larger scale appends zeros (nullopt when the
  // mantissa would not fit), a smaller one rounds with the given mode.
  std::optional<Decimal> rescale(std::uint32_t scale, Rounding mode) const;
  // Rounds half away from zero to `digits` fraction digits; a negative count rounds to tens,
  // hundreds, ... (scale 0). A scale already at or below `digits` is kept.
  std::optional<Decimal> round(std::int32_t digits) const;
  // Drops trailing fraction zeros (1.500 -> 1.5, 2.00 -> 2).
  Decimal normalized() const;

  // Numeric equality (1.50 == 1.5; the sign of zero is ignored).
  friend bool operator==(const Decimal& a, const Decimal& b);

 private:
  std::uint32_t lo_ = 0, mid_ = 0, hi_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

// Exact comparison across scales; zeros are equal whatever their sign.
std::strong_ordering decimal_compare(const Decimal& a, const Decimal& b);
// Result at the larger scale (rounded half-even to fewer digits only when it does not fit).
std::optional<Decimal> decimal_add(const Decimal& a, const Decimal& b);
std::optional<Decimal> decimal_sub(const Decimal& a, const Decimal& b);
// Result at the sum of the scales, reduced half-even to 28 and to what 96 bits hold.
std::optional<Decimal> decimal_mul(const Decimal& a, const Decimal& b);
// Exact at the smallest scale that holds the quotient, else 28 fraction digits (fewer when
// the integral part needs the room) rounded half-even. nullopt for a zero divisor.
std::optional<Decimal> decimal_div(const Decimal& a, const Decimal& b);
// Remainder with the sign of the dividend, at the larger scale; nullopt for a zero divisor.
std::optional<Decimal> decimal_mod(const Decimal& a, const Decimal& b);

}  // namespace velmora::plan
