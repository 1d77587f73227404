// Number functions of the extended library: logarithms, sign, negation, clamping and the
// report-style number text.
#include <charconv>
#include <cmath>
#include <optional>

#include "expr/functions_readers.h"

namespace velmora::expr {

namespace {

using plan::Value;

template <class F>
Value with_number(Args a, F&& f) {
  auto x = number_arg(a, 0);
  if (!x) return Value::null();
  return f(*x);
}

Value fn_ln(Args a) {
  return with_number(a, [](double x) { return x > 0 ? Value::floating(std::log(x)) : Value::null(); });
}
Value fn_log10(Args a) {
  return with_number(a, [](double x) { return x > 0 ? Value::floating(std::log10(x)) : Value::null(); });
}
Value fn_sign(Args a) {
  return with_number(a, [](double x) { return Value::integer(x > 0 ? 1 : (x < 0 ? -1 : 0)); });
}
Value fn_negate(Args a) {
  return with_number(a, [](double x) { return Value::floating(-x); });
}

Value fn_clamp(Args a) {
  auto x = number_arg(a, 0);
  auto lo = number_arg(a, 1);
  auto hi = number_arg(a, 2);
  if (!x || !lo || !hi) return Value::null();
  // fmax/fmin return the other operand when one is NaN.
  return Value::floating(std::fmin(std::fmax(*x, *lo), *hi));
}

// x in fixed notation with exactly `decimals` digits, grouped and with the given separators;
// none when the separators would make it larger than the result cap.
std::optional<std::string> format_fixed(double x, int decimals, std::string_view decimal_separator,
                                        std::string_view thousands_separator) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The largest double has 309 integer digits; 15 decimals and a sign fit easily.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return {};
  std::string_view plain(buffer, static_cast<std::size_t>(end - buffer));

  std::size_t digits_begin = (!plain.empty() && plain[0] == '-') ? 1 : 0;
  std::size_t point = plain.find('.');
  std::size_t digits_end = point == std::string_view::npos ? plain.size() : point;
  std::string out(plain.substr(0, digits_begin));
  std::size_t integer_digits = digits_end - digits_begin;
  const std::size_t groups = integer_digits == 0 ? 0 : (integer_digits - 1) / 3;
  if (!result_fits(plain.size() + decimal_separator.size(), groups, thousands_separator.size())) return std::nullopt;
  for (std::size_t i = 0; i < integer_digits; ++i) {
    if (i > 0 && (integer_digits - i) % 3 == 0) out += thousands_separator;
    out += plain[digits_begin + i];
  }
  if (point != std::string_view::npos) {
    // The point is the last "." of the text, so a "." used for thousands is never taken for it.
    out += decimal_separator;
    out += plain.substr(point + 1);
  }
  return out;
}

Value fn_format_number(Args a) {
  auto x = number_arg(a, 0);
  auto d = integer_arg(a, 1);
  if (!x || !d) return Value::null();
  int decimals = static_cast<int>(std::clamp<std::int64_t>(*d, 0, 15));
  TextArg decimal(a, 2);
  TextArg thousands(a, 3);
  std::string_view decimal_separator = a.size() >= 3 ? decimal.view() : std::string_view(".");
  std::string_view thousands_separator = a.size() >= 4 ? thousands.view() : std::string_view();
  std::optional<std::string> text = format_fixed(*x, decimals, decimal_separator, thousands_separator);
  return text ? Value::string(std::move(*text)) : Value::null();
}

constexpr ExtendedEntry kNumberFunctions[] = {
    {"ln", fn_ln},
    {"log", fn_ln},
    {"log10", fn_log10},
    {"sign", fn_sign},
    {"negate", fn_negate},
    {"clamp", fn_clamp},
    {"format_number", fn_format_number},
};

}  // namespace

std::span<const ExtendedEntry> number_functions() { return kNumberFunctions; }

}  // namespace velmora::expr
