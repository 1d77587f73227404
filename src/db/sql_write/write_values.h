#pragma once
// Values on their way from a row to a statement parameter. A write record holds JSON values;
// two facts a plain JSON value loses travel as single-member marker objects: the exact digits
// of a decimal ({"$tq_decimal": "12.50"}) and a whole document bound as one JSON parameter
// ({"$tq_json": "<text>"}).
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "plan/value.h"

namespace velmora::db::sql_write {

inline constexpr std::string_view kDecimalMarker = "$tq_decimal";
inline constexpr std::string_view kJsonMarker = "$tq_json";

// The marker's text when the value is exactly that marker (one member, a string value).
const std::string* marker_text(const json::Json& v, std::string_view marker);

// Decimal -> decimal marker, non-finite Float -> null, otherwise value_to_json.
json::Json value_to_write_json(const plan::Value& v);

// Compact JSON with decimal markers written as their bare number text.
std::string write_json_text(const json::Json& v);

// The text of a parameter passed as text: none for null, strings as they are, the decimal
// marker's text, compact JSON for everything else.
std::optional<std::string> bind_text_of(const json::Json& v);

// Sign, digits, an optional fraction, no exponent, at most 29 significant digits.
bool parses_as_decimal(std::string_view text);

// A JSON text parsed with the outside-data nesting limit; nullopt when it does not parse.
std::optional<json::Json> parse_json_text(std::string_view text);

// A date-time "YYYY-MM-DD HH:MM:SS[.f]" (or with "T"), or a date "YYYY-MM-DD", matched in full
// and valid in the calendar.
struct DateTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int fraction_digits = 0;
  bool has_time = false;
};
std::optional<DateTimeParts> match_date_time(std::string_view text);

}  // namespace velmora::db::sql_write
