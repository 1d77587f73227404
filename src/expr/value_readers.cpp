// The readers of operators.h: truth, integer, float and decimal readings of a value.
#include <cmath>

#include "base/numbers.h"
#include "base/text.h"
#include "expr/operators.h"

namespace velmora::expr {

using plan::Decimal;
using plan::Value;
using plan::ValueKind;

bool value_is_truthy(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Int: return v.as_int() != 0;
    case ValueKind::Float: return v.as_float() != 0.0;  // NaN compares unequal: true
    case ValueKind::Decimal: return !v.as_decimal().is_zero();
    case ValueKind::String: {
      const std::string& s = v.as_string();
      return !(s.empty() || s == "0" || s == "false");
    }
    default: return true;
  }
}

std::optional<std::int64_t> value_as_int(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? 1 : 0;
    case ValueKind::Int: return v.as_int();
    case ValueKind::Float: return numbers::saturating_to_i64(v.as_float());
    case ValueKind::Decimal: return v.as_decimal().to_i64();
    case ValueKind::String: return numbers::parse_i64(text::trim(v.as_string()));
    default: return std::nullopt;
  }
}

std::optional<double> numeric_as_float(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return static_cast<double>(v.as_int());
    case ValueKind::Float: return v.as_float();
    case ValueKind::Decimal: return v.as_decimal().to_double();
    case ValueKind::String:
      if (auto f = numbers::parse_float(text::trim(v.as_string()))) return f->value;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<double> value_as_float(const Value& v) {
  if (v.kind() == ValueKind::Bool) return v.as_bool() ? 1.0 : 0.0;
  return numeric_as_float(v);
}

std::optional<Decimal> value_as_decimal(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return Decimal::from_i64(v.as_int());
    case ValueKind::Decimal: return v.as_decimal();
    case ValueKind::Float: return float_to_decimal(v.as_float());
    case ValueKind::String: return Decimal::parse(text::trim(v.as_string()));
    default: return std::nullopt;
  }
}

namespace {

// A 192-bit unsigned integer: enough for a double below 2^53 scaled by 10^28 (< 2^147).
struct U192 {
  std::uint64_t limb[3] = {0, 0, 0};  // least significant first

  void mul_small(std::uint64_t m) {
    unsigned __int128 carry = 0;
    for (auto& l : limb) {
      unsigned __int128 p = static_cast<unsigned __int128>(l) * m + carry;
      l = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
  }
  void shift_right(unsigned k) {
    if (k >= 192) {
      limb[0] = limb[1] = limb[2] = 0;
      return;
    }
    while (k >= 64) {
      limb[0] = limb[1];
      limb[1] = limb[2];
      limb[2] = 0;
      k -= 64;
    }
    if (k == 0) return;
    limb[0] = (limb[0] >> k) | (limb[1] << (64 - k));
    limb[1] = (limb[1] >> k) | (limb[2] << (64 - k));
    limb[2] >>= k;
  }
  // Divides in place, returns the remainder.
  std::uint64_t div_small(std::uint64_t d) {
    unsigned __int128 rem = 0;
    for (int i = 2; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | limb[i];
      limb[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  void add_one() {
    for (auto& l : limb) {
      if (++l != 0) return;
    }
  }
  bool at_least_2_52() const { return limb[2] != 0 || limb[1] != 0 || limb[0] >= (std::uint64_t{1} << 52); }
  bool fits_128() const { return limb[2] == 0; }
  unsigned __int128 to_u128() const { return (static_cast<unsigned __int128>(limb[1]) << 64) | limb[0]; }
};

}  // namespace

std::optional<Decimal> float_to_decimal(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double magnitude = std::fabs(d);
  if (magnitude >= 79228162514264337593543950336.0) return std::nullopt;  // 2^96
  if (magnitude == 0.0) return Decimal::from_i64(0);
  const bool negative = d < 0;
  int exp = 0;
  double frac = std::frexp(magnitude, &exp);  // magnitude = frac * 2^exp, frac in [0.5, 1)
  auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int e = exp - 53;  // magnitude = m * 2^e exactly
  if (e >= 0) {
    unsigned __int128 integral = static_cast<unsigned __int128>(m) << e;  // e <= 43 below 2^96
    return Decimal::from_parts(integral, 0, negative);
  }
  // Cut the exact value to 28 fraction digits: floor(m * 10^28 / 2^-e).
  U192 n;
  n.limb[0] = m;
  n.mul_small(10'000'000'000'000ULL * 10);  // 10^14
  n.mul_small(10'000'000'000'000ULL * 10);  // 10^28 in all
  n.shift_right(static_cast<unsigned>(-e));
  std::uint32_t scale = Decimal::kMaxScale;
  while (scale > 0 && n.at_least_2_52()) {
    if (n.div_small(10) >= 5) n.add_one();
    --scale;
  }
  while (scale > 0) {
    U192 probe = n;
    if (probe.div_small(10) != 0) break;
    n = probe;
    --scale;
  }
  if (!n.fits_128()) return std::nullopt;
  const unsigned __int128 mantissa = n.to_u128();
  return Decimal::from_parts(mantissa, scale, negative && mantissa != 0);
}

}  // namespace velmora::expr
