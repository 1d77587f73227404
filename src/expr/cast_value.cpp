/*
 * Converts a value to the type named by a lower-case target, giving Null when the value has no
 * reading there; dates go through their text.
 */
#include "base/datetime.h"
#include "base/numbers.h"
#include "base/text.h"
#include "expr/operators.h"
#include "expr/result_cap.h"

namespace velmora::expr {

using plan::Value;
using plan::ValueKind;

namespace {

Value cast_to_date(const Value& v) {
  const std::string text = plan::value_to_text(v);
  // The first format that parses wins, so day-first beats month-first: 03/04/2024 is 3 April,
  // while 12/25/2024 fails day-first and becomes 25 December.
  for (std::string_view fmt : {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%Y%m%d"}) {
    if (auto d = datetime::parse_date_with_format(text, fmt)) return Value::date(datetime::write_date(*d));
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
    std::optional<std::string> text = text_within_cap(v);
    return text ? Value::string(std::move(*text)) : Value();
  }
  if (target == "date") return cast_to_date(v);
  // A target not listed above leaves the value as it is, with no error.
  return v;
}

}  // namespace velmora::expr
