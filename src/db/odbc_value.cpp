/*
 * Turns what an ODBC driver says about a column, and the text it delivers for a value, into plan
 * values. The SQL type code is first mapped to a group; that group decides how many characters a
 * value may need when the fetch buffers are sized, and later how the fetched text is parsed. Text
 * that does not parse as its column's type is kept as a string instead of failing the read. The
 * functions hold no state between calls.
 */
#include "db/odbc_value.h"

#include <algorithm>

#include <sql.h>
#include <sqlext.h>

#include "base/datetime.h"
#include "base/numbers.h"
#include "base/text.h"
#include "db/value_decoding.h"
#include "plan/decimal.h"

namespace velmora::db {

// Sizing and conversion both start from this mapping, so moving a type code changes its buffer as
// well as its parsing. Codes not listed are read as long text and kept as strings.
OdbcColumnGroup odbc_column_group(std::int16_t sql_type) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_WCHAR:
    case SQL_VARCHAR:
    case SQL_WVARCHAR: return OdbcColumnGroup::character;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return OdbcColumnGroup::long_character;
    case SQL_BINARY:
    case SQL_VARBINARY: return OdbcColumnGroup::binary;
    case SQL_LONGVARBINARY: return OdbcColumnGroup::long_binary;
    case SQL_NUMERIC:
    case SQL_DECIMAL: return OdbcColumnGroup::exact_numeric;
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_BIGINT:
    case SQL_TINYINT: return OdbcColumnGroup::integer;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE: return OdbcColumnGroup::approximate;
    case SQL_TYPE_DATE: return OdbcColumnGroup::date;
    case SQL_TYPE_TIME: return OdbcColumnGroup::time;
    case SQL_TYPE_TIMESTAMP: return OdbcColumnGroup::timestamp;
    case SQL_BIT: return OdbcColumnGroup::bit;
    default: return OdbcColumnGroup::other;
  }
}

namespace {

// Room for an exact numeric whose driver declares no precision (an unconstrained NUMERIC):
// with precision 0 taken literally, ordinary values such as 1234.5 would not fit and the
// whole read would fail.
constexpr std::size_t kUndeclaredNumericChars = 131;
// A declared length above this fetches few rows at a time, like an undeclared one: drivers
// declare 65536 for unbounded text (SQLite's TEXT), and a thousand such values a column
// would take 262 MB of buffer.
constexpr std::size_t kOdbcLargeDeclaredChars = 8192;

}  // namespace

OdbcColumnRoom odbc_column_room(const OdbcColumnDesc& c) {
  const std::uint64_t size = c.size;
  switch (odbc_column_group(c.sql_type)) {
    // A size of 0 or beyond the limit is treated as undeclared and marks the column long, which
    // lowers the rows per fetch.
    case OdbcColumnGroup::character:
      if (size >= 1 && size <= kOdbcUndeclaredChars)
        return {static_cast<std::size_t>(size), size > kOdbcLargeDeclaredChars};
      return {kOdbcUndeclaredChars, true};
    // Sized for hex text, two digits a byte: 5000 declared bytes need 10000 characters, which is
    // above 8192 and makes the column long.
    case OdbcColumnGroup::binary:
      if (size >= 1 && size <= kOdbcUndeclaredChars)
        return {static_cast<std::size_t>(size) * 2, size * 2 > kOdbcLargeDeclaredChars};
      return {kOdbcUndeclaredChars * 2, true};
    case OdbcColumnGroup::long_character: return {kOdbcUndeclaredChars, true};
    case OdbcColumnGroup::long_binary: return {kOdbcUndeclaredChars * 2, true};
    case OdbcColumnGroup::exact_numeric:
      if (size == 0) return {kUndeclaredNumericChars, false};
      // The 3 covers a sign, a leading zero and the point: NUMERIC(3,3) can hold -0.123, six
      // characters.
      return {static_cast<std::size_t>(std::min<std::uint64_t>(size, kOdbcUndeclaredChars)) + 3, false};
    // The longest 64-bit integer, -9223372036854775808, has 20 characters.
    case OdbcColumnGroup::integer: return {24, false};
    case OdbcColumnGroup::approximate: return {40, false};
    case OdbcColumnGroup::timestamp: return {40, false};
    case OdbcColumnGroup::time: return {32, false};
    case OdbcColumnGroup::date: return {16, false};
    case OdbcColumnGroup::bit: return {8, false};
    case OdbcColumnGroup::other: break;
  }
  return {kOdbcUndeclaredChars, true};
}

// A single comma is taken as the decimal point: "1234,5" becomes "1234.5". Text with two commas,
// with a point, or with other characters comes back unchanged. The result may point into storage,
// which must therefore outlive it.
std::string_view normalize_decimal_comma(std::string_view text, std::string& storage) {
  if (std::count(text.begin(), text.end(), ',') != 1) return text;
  if (text.find('.') != std::string_view::npos) return text;
  for (char ch : text)
    if (!((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == ',' || ch == 'E' || ch == 'e')) return text;
  storage.assign(text);
  storage[storage.find(',')] = '.';
  return storage;
}

namespace {

int hex_digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Plain decimal notation only: the decimal parser would also take an exponent or "_".
std::optional<plan::Decimal> parse_plain_decimal(std::string_view t) {
  if (t.find_first_of("eE_") != std::string_view::npos) return std::nullopt;
  return plan::Decimal::parse(t);
}

// The first 10 bytes when a date is followed by more (a time part), else the whole text.
std::string_view date_part(std::string_view t) {
  // "2024-01-31 00:00:00" is cut to its date. The mask test keeps the cut from splitting a UTF-8
  // character.
  if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) != 0x80) return t.substr(0, 10);
  return t;
}

// Only these spellings count; others yield nothing, and the caller keeps the text.
std::optional<bool> read_bit(std::string_view t) {
  if (t.size() == 1) {
    switch (t[0]) {
      case '1': case 'T': case 't': case 'Y': case 'y': return true;
      case '0': case 'F': case 'f': case 'N': case 'n': return false;
      default: return std::nullopt;
    }
  }
  if (t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "false" || t == "FALSE" || t == "False") return false;
  return std::nullopt;
}

}  // namespace

// Accepts an optional 0x or \x in front: "0x4A6f" gives the two bytes "Jo". An odd number of
// digits or a non-hex character gives nothing, empty text an empty string.
std::optional<std::string> parse_hex_bytes(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.size() >= 2 && (t.starts_with("0x") || t.starts_with("\\x"))) t.remove_prefix(2);
  if (t.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int hi = hex_digit_value(t[i]);
    int lo = hex_digit_value(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Parsing uses the trimmed text, but the string fallback at the end returns the untrimmed one, so
// padding in character columns survives.
plan::Value convert_odbc_text_value(const OdbcColumnDesc& c, std::string_view text) {
  const std::string_view t = text::trim(text);
  switch (odbc_column_group(c.sql_type)) {
    case OdbcColumnGroup::exact_numeric: {
      std::string storage;
      std::string_view n = normalize_decimal_comma(t, storage);
      // Eighteen digits fit a 64-bit integer whatever their value. An undeclared precision of 0
      // passes too; what parse_i64 refuses goes on to the decimal parser.
      if (c.scale == 0 && c.size <= 18)
        if (auto i = numbers::parse_i64(n)) return plan::Value::integer(*i);
      if (auto d = parse_plain_decimal(n)) return plan::Value::decimal(*d);
      break;
    }
    case OdbcColumnGroup::integer:
      if (auto i = numbers::parse_i64(t)) return plan::Value::integer(*i);
      break;
    case OdbcColumnGroup::approximate: {
      std::string storage;
      if (auto f = numbers::parse_finite_float(normalize_decimal_comma(t, storage))) return plan::Value::floating(*f);
      break;
    }
    case OdbcColumnGroup::date:
      if (auto d = datetime::parse_date_with_format(date_part(t), "%Y-%m-%d"))
        return plan::Value::date(datetime::write_date(*d));
      break;
    case OdbcColumnGroup::timestamp: {
      // Tried in turn: a space between date and time, then a T, then a date alone.
      auto ts = datetime::parse_datetime_with_format(t, "%Y-%m-%d %H:%M:%S%.f");
      if (!ts) ts = datetime::parse_datetime_with_format(t, "%Y-%m-%dT%H:%M:%S%.f");
      if (!ts) ts = datetime::parse_date_with_format(t, "%Y-%m-%d");
      if (ts) return plan::Value::date_time(datetime::write_plain(*ts));
      break;
    }
    case OdbcColumnGroup::bit:
      if (auto b = read_bit(t)) return plan::Value::boolean(*b);
      break;
    case OdbcColumnGroup::binary:
    case OdbcColumnGroup::long_binary:
      if (auto bytes = parse_hex_bytes(text)) return bytes_to_text(*bytes);
      break;
    case OdbcColumnGroup::character:
    case OdbcColumnGroup::long_character:
    case OdbcColumnGroup::time:
    case OdbcColumnGroup::other: break;
  }
  return plan::Value::string(std::string(text));
}

}  // namespace velmora::db
