/*
 * Turns row values into the JSON held by a write record, and turns that JSON into statement text
 * or JSON text without losing decimal digits. value_to_write_json wraps a decimal in a marker
 * object, marker_text recognises the marker again, and write_json_text and bind_text_of put its
 * digits back as plain text. The other public functions test whether a text reads as a decimal, a
 * JSON document or a date-time. No state is shared between calls.
 */
#include "db/sql_write/write_values.h"

#include <cmath>


namespace velmora::db::sql_write {

const std::string* marker_text(const json::Json& v, std::string_view marker) {
  if (!v.is_object() || v.size() != 1) return nullptr;
  auto it = v.begin();
  if (it.key() != marker || !it->is_string()) return nullptr;
  // The pointer leads into v itself, so it holds only while v lives and is not changed.
  return it->get_ptr<const std::string*>();
}

json::Json value_to_write_json(const plan::Value& v) {
  if (v.kind() == plan::ValueKind::Decimal) {
    json::Json m = json::Json::object();
    m[std::string(kDecimalMarker)] = v.as_decimal().to_text();
    return m;
  }
  // JSON has no number for NaN or infinity; nullptr becomes a JSON null here.
  if (v.kind() == plan::ValueKind::Float && !std::isfinite(v.as_float())) return nullptr;
  return plan::value_to_json(v);
}

namespace {

void append_write_json(const json::Json& v, std::string& out) {
  // Tested before the object branch and at every depth, so {"a":{"$tq_decimal":"12.50"}} is
  // written as {"a":12.50}, trailing zero included.
  if (const std::string* d = marker_text(v, kDecimalMarker)) {
    out += *d;
    return;
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const json::Json& e : v) {
      if (!first) out += ',';
      first = false;
      append_write_json(e, out);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      json::write_string(it.key(), out);
      out += ':';
      append_write_json(*it, out);
    }
    out += '}';
  } else {
    json::write_compact(v, out);
  }
}

// Reads at most max digits and succeeds with at least min. pos moves even on failure, so a caller
// has to give up rather than try another pattern from there. The small max also keeps value within
// int.
bool take_digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  std::size_t n = 0;
  int value = 0;
  while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  out = value;
  return n >= min;
}

bool take_char(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool valid_civil_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int limit = days[m - 1];
  // Century years are leap years only when divisible by 400: 2000 has a 29 February, 1900 has
  // none.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) limit = 29;
  return d <= limit;
}

}  // namespace

std::string write_json_text(const json::Json& v) {
  std::string out;
  append_write_json(v, out);
  return out;
}

std::optional<std::string> bind_text_of(const json::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (const std::string* d = marker_text(v, kDecimalMarker)) return *d;
  return json::to_compact(v);
}

bool parses_as_decimal(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
  std::size_t int_digits = 0, frac_digits = 0, significant = 0;
  bool leading = true;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Leading zeros do not count as significant, on either side of the point: "0.0012" has 2
    // significant digits, while "1.50" has 3.
    if (text[pos] != '0') leading = false;
    if (!leading) ++significant;
    ++int_digits;
    ++pos;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (text[pos] != '0') leading = false;
      if (!leading) ++significant;
      ++frac_digits;
      ++pos;
    }
  }
  // The whole text must be used up. "5." and ".5" pass, but "" and "." fail for want of a digit.
  return pos == text.size() && int_digits + frac_digits > 0 && significant <= 29 && frac_digits <= 28;
}

std::optional<json::Json> parse_json_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<DateTimeParts> match_date_time(std::string_view s) {
  DateTimeParts p;
  std::size_t pos = 0;
  if (!take_digits(s, pos, 4, 4, p.year) || !take_char(s, pos, '-') || !take_digits(s, pos, 1, 2, p.month) ||
      !take_char(s, pos, '-') || !take_digits(s, pos, 1, 2, p.day))
    return std::nullopt;
  if (!valid_civil_date(p.year, p.month, p.day)) return std::nullopt;
  if (pos == s.size()) return p;
  if (!take_char(s, pos, ' ') && !take_char(s, pos, 'T')) return std::nullopt;
  if (!take_digits(s, pos, 1, 2, p.hour) || !take_char(s, pos, ':') || !take_digits(s, pos, 1, 2, p.minute) ||
      !take_char(s, pos, ':') || !take_digits(s, pos, 1, 2, p.second))
    return std::nullopt;
  // Second 60 is let through for leap seconds.
  if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
  if (take_char(s, pos, '.')) {
    long nanos = 0;
    int n = 0;
    while (pos < s.size() && n < 9 && s[pos] >= '0' && s[pos] <= '9') {
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    p.fraction_digits = n;
    // Scales the fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight multiplications
    // give 500000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
    p.nanos = nanos;
  }
  // A tenth fraction digit or a zone suffix is still unread here, so the text is refused.
  if (pos != s.size()) return std::nullopt;
  p.has_time = true;
  return p;
}

}  // namespace velmora::db::sql_write
