#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "expr/operators.h"

namespace velmora::expr {

using plan::Value;
using plan::ValueKind;

namespace {

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads the whole text with one of the date formats (%Y, %m, %d and literal characters). A
// year directly followed by another number ("%Y%m%d") takes four digits, else up to six;
// month and day one or two.
std::optional<std::string> read_date(std::string_view s, std::string_view fmt) {
  std::int64_t year = -1;
  int month = 0, day = 0;
  std::size_t pos = 0;
  auto digits = [&](std::size_t max) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (n < max && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  };
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      if (pos >= s.size() || s[pos] != fmt[i]) return std::nullopt;
      ++pos;
      continue;
    }
    const char code = fmt[++i];
    const bool packed = i + 1 < fmt.size() && fmt[i + 1] == '%';
    auto v = digits(code == 'Y' ? (packed ? 4 : 6) : 2);
    if (!v) return std::nullopt;
    if (code == 'Y') year = *v;
    if (code == 'm') month = static_cast<int>(*v);
    if (code == 'd') day = static_cast<int>(*v);
  }
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > month_days(year, month)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

Value cast_to_date(const Value& v) {
  const std::string text = plan::value_to_text(v);
  for (std::string_view fmt : {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%Y%m%d"}) {
    if (auto d = read_date(text, fmt)) return Value::date(std::move(*d));
  }
  return Value();
}

}  // namespace

Value cast_value(Value v, std::string_view target) {
  if (target == "int" || target == "integer") {
    auto i = value_as_int(v);
    return i ? Value::integer(*i) : Value();
  }
  if (target == "float") {
    auto f = value_as_float(v);
    return f ? Value::floating(*f) : Value();
  }
  if (target == "decimal") {
    auto d = value_as_decimal(v);
    return d ? Value::decimal(*d) : Value();
  }
  if (target == "bool" || target == "boolean") return Value::boolean(value_is_truthy(v));
  if (target == "text" || target == "string") {
    if (v.kind() == ValueKind::String) return v;
    return Value::string(plan::value_to_text(v));
  }
  if (target == "date") return cast_to_date(v);
  return v;
}

}  // namespace velmora::expr
