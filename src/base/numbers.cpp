/*
 * Converts between number text and doubles or 64-bit integers, and does integer arithmetic whose
 * overflow is defined. Parsing runs in two stages: the text is first checked against a strict
 * grammar, then handed to std::from_chars, whose result code reports range errors. Since that code
 * does not separate too large from too small, float parsing works out the decimal exponent itself.
 * Text that is refused comes back as nullopt, and no function keeps state between calls.
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace velmora::numbers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the first significant digit of a checked decimal text (sign already
// removed), used only to tell overflow from underflow. Saturates on absurd exponents.
std::int64_t leading_exponent(std::string_view s) {
  std::size_t i = 0;
  std::int64_t int_digits = 0;
  bool seen_nonzero = false;
  std::int64_t exp10 = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (seen_nonzero) {
    // For "123.4" int_digits is 3, giving 2; for "0.0012" two zeros follow the point, giving -3.
    // Leading zeros of the integer part do not count.
    exp10 = int_digits - 1;
  } else if (i < s.size() && s[i] == '.') {
    std::int64_t zeros = 0;
    for (std::size_t j = i + 1; j < s.size() && is_digit(s[j]); ++j) {
      if (s[j] != '0') break;
      ++zeros;
    }
    exp10 = -zeros - 1;
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::int64_t e = 0;
    // Clamping at each step keeps e * 10 within 64 bits however many exponent digits there are.
    for (; i < s.size(); ++i) e = std::min<std::int64_t>(e * 10 + (s[i] - '0'), 1'000'000'000);
    exp10 += negative ? -e : e;
  }
  return exp10;
}

// The decimal grammar: digits with an optional point (at least one digit), then an optional
// exponent with an optional sign and at least one digit.
bool is_decimal_text(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace

std::string float_to_plain_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double has 309 integer digits; the smallest subnormal
  // needs about 330 places after the point.
  char buf[400];
  // Without a precision argument to_chars picks the shortest digits that read back as d. It writes
  // no terminator, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::optional<FloatText> parse_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (text::iequals_ascii(body, "inf") || text::iequals_ascii(body, "infinity"))
    return FloatText{sign * std::numeric_limits<double>::infinity(), false};
  if (text::iequals_ascii(body, "nan")) return FloatText{std::numeric_limits<double>::quiet_NaN(), false};
  // leading_exponent relies on this check, because it subtracts '0' from whatever follows the
  // exponent sign.
  if (!is_decimal_text(body)) return std::nullopt;

  double value = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // "1e400" has leading exponent 400 and becomes infinity with the flag set; "-1e-400" has -400
  // and becomes -0.0 without it.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars says the same for both directions; the exponent tells which one it was.
    if (leading_exponent(body) >= 0) return FloatText{sign * std::numeric_limits<double>::infinity(), true};
    return FloatText{sign * 0.0, false};
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return FloatText{negative ? -value : value, false};
}

// Only the overflow flag is tested, so a written "inf" or "nan" passes through and the value may
// still be non-finite.
std::optional<double> parse_finite_float(std::string_view s) {
  auto f = parse_float(s);
  if (!f || f->overflowed) return std::nullopt;
  return f->value;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // One sign is already gone, so a lone "-" leaves nothing and "+-5" leaves a sign; both are
  // refused.
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (r.ec != std::errc()) return std::nullopt;
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further, to 2^63. Subtracting in unsigned arithmetic turns
    // that magnitude into INT64_MIN, where negating a signed value would overflow.
    if (magnitude > limit + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // A minus is left in place and fails the digit check, so even "-0" is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

// INT64_MIN has no positive counterpart and comes back unchanged.
std::int64_t wrapping_neg(std::int64_t a) { return wrapping_sub(0, a); }

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::int64_t saturating_to_i64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself is a double and fits, hence the strict comparison. The cast truncates toward
  // zero, so -2.9 gives -2.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::uint64_t saturating_to_u64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

}  // namespace velmora::numbers
