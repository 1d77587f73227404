#pragma once
// Number text in both directions, locale-independent (never strtod or iostreams), and
// integer helpers that never invoke undefined behaviour.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::numbers {

// Shortest round-trip digits in plain positional notation, never an exponent, no ".0" for
// integral values: 1.0 -> "1", 1e21 -> "1000000000000000000000", -0.0 -> "-0";
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string float_to_plain_text(double d);

// Float grammar shared by every call site: optional "+" or "-", digits with an optional
// point (".5" and "5." accepted, at least one digit), optional exponent "e"/"E" with an
// optional sign; or "inf", "infinity", "nan" in any letter case. No blanks, no hex, no
// "nan(...)". Callers trim first where their rule says so.
struct FloatText {
  double value = 0;
  bool overflowed = false;  // magnitude beyond double: value is +-inf
};
std::optional<FloatText> parse_float(std::string_view s);
// parse_float that also refuses the results that are not finite because of overflow.
std::optional<double> parse_finite_float(std::string_view s);

// Optional sign and ASCII digits only; nothing else, no blanks; overflow -> nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s);
// Optional "+" and ASCII digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Wrapping arithmetic (two's complement), defined for every input. Inline: the evaluator does
// a field's arithmetic with them for every row.
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  __builtin_add_overflow(a, b, &r);
  return r;
}
inline std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  __builtin_sub_overflow(a, b, &r);
  return r;
}
inline std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  __builtin_mul_overflow(a, b, &r);
  return r;
}
std::int64_t wrapping_neg(std::int64_t a);
// Checked arithmetic: nullopt on overflow; division and remainder also on a zero divisor and
// on INT64_MIN / -1 (and INT64_MIN % -1).
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b);
inline std::optional<std::int64_t> checked_div(std::int64_t a, std::int64_t b) {
  if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return std::nullopt;
  return a / b;
}
inline std::optional<std::int64_t> checked_rem(std::int64_t a, std::int64_t b) {
  if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return std::nullopt;
  return a % b;
}
// Saturating conversion; NaN gives 0.
std::int64_t saturating_to_i64(double d);
std::uint64_t saturating_to_u64(double d);

}  // namespace velmora::numbers
