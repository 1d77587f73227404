/*
 * Turns PostgreSQL's binary result values into plan Values, choosing a reader by type OID.
 * decode_postgres_value is the way in: SQL NULL ends there at once, a recognised OID goes to its
 * reader, and for most types bytes the reader refuses drop through to pg_text_fallback, which
 * keeps valid text and otherwise gives Null. The readers rest on pg_be, which assembles big-endian
 * integers and leaves the length check to its caller. No state is kept between calls.
 */
#include "db/postgres_decoding.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/text.h"
#include "db/value_decoding.h"

namespace velmora::db {

namespace {

// PostgreSQL fixes these OIDs in its own catalog, so built-in types need no lookup on the server.
// The enum is unscoped so that its names serve directly as case labels for a plain std::uint32_t.
enum PgOid : std::uint32_t {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
  kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
  kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950,
  kTsvector = 3614, kJsonb = 3802,
  kBoolArray = 1000, kCharArray = 1002, kNameArray = 1003, kInt2Array = 1005, kInt4Array = 1007,
  kTextArray = 1009, kBpcharArray = 1014, kVarcharArray = 1015, kInt8Array = 1016, kFloat4Array = 1021,
  kFloat8Array = 1022,
};

// Reads `width` bytes from offset `at`, most significant first: 01 02 gives 0x0102, which is 258.
// Nothing is bounds-checked here, so a caller must have tested the size already.
std::uint64_t pg_be(std::string_view b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // Without the cast to unsigned char, a byte such as FF would widen to all ones where char is
  // signed, and the OR would overwrite the bytes gathered so far.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The length picks the width, not the OID. Narrowing to the signed type of that width keeps the
// sign: FF FE becomes -2 as an int16 and stays -2 when widened, instead of 65534.
std::optional<std::int64_t> pg_read_int(std::string_view b) {
  if (b.size() == 8) return static_cast<std::int64_t>(pg_be(b, 0, 8));
  if (b.size() == 4) return static_cast<std::int32_t>(pg_be(b, 0, 4));
  if (b.size() == 2) return static_cast<std::int16_t>(pg_be(b, 0, 2));
  return std::nullopt;
}

// Microseconds since 2000-01-01 00:00:00 as date and time text; infinities as words.
constexpr std::int64_t kPgEpochDays = 10957;  // 2000-01-01 in days since 1970-01-01

std::optional<datetime::LocalDateTime> pg_local_from_micros(std::int64_t micros) {
  std::int64_t seconds = micros / 1000000;
  std::int64_t rest = micros % 1000000;
  // Division truncates toward zero, so a moment before 2000 can leave a negative remainder;
  // borrowing one second makes the fraction positive. For -1 the split is 0 and -1, which becomes
  // -1 second and 999999 microseconds, or 1999-12-31 23:59:59.999999.
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  return datetime::from_epoch_seconds(seconds + kPgEpochDays * 86400, static_cast<std::int32_t>(rest * 1000));
}

// A Null result means the bytes were unreadable, and decode_postgres_value takes it as the signal
// to try the text fallback.
plan::Value pg_timestamp(std::string_view b, bool with_zone) {
  if (b.size() != 8) return plan::Value();
  std::int64_t micros = static_cast<std::int64_t>(pg_be(b, 0, 8));
  // The two extreme integers stand for the infinities and must be caught before the arithmetic,
  // which would treat them as ordinary moments.
  if (micros == INT64_MAX) return plan::Value::string("infinity");
  if (micros == INT64_MIN) return plan::Value::string("-infinity");
  auto t = pg_local_from_micros(micros);
  if (!t) return plan::Value();
  // A timestamptz is sent as a UTC moment whatever the session's time zone, hence the offset of 0.
  return plan::Value::date_time(with_zone ? datetime::write_rfc3339(*t, 0) : datetime::write_plain(*t));
}

plan::Value pg_date(std::string_view b) {
  if (b.size() != 4) return plan::Value();
  std::int32_t days = static_cast<std::int32_t>(pg_be(b, 0, 4));
  if (days == INT32_MAX) return plan::Value::string("infinity");
  if (days == INT32_MIN) return plan::Value::string("-infinity");
  // The day count is widened before multiplying because days times 86400 soon exceeds 32 bits. Day
  // 0 becomes 10957 * 86400 = 946684800 seconds, the start of 2000-01-01.
  auto t = datetime::from_epoch_seconds((static_cast<std::int64_t>(days) + kPgEpochDays) * 86400);
  if (!t) return plan::Value();
  return plan::Value::date(datetime::write_date(*t));
}

plan::Value pg_time(std::string_view b) {
  if (b.size() != 8) return plan::Value();
  std::int64_t micros = static_cast<std::int64_t>(pg_be(b, 0, 8));
  // The last value taken is 86399999999, or 23:59:59.999999; anything larger would roll over into
  // the day after the epoch day used below.
  if (micros < 0 || micros >= 86400LL * 1000000) return plan::Value();
  // A time of day is written as the time part of a timestamp on the epoch day.
  auto t = datetime::from_epoch_seconds(micros / 1000000, static_cast<std::int32_t>(micros % 1000000 * 1000));
  if (!t) return plan::Value();
  std::string full = datetime::write_plain(*t);
  return plan::Value::string(full.substr(full.find(' ') + 1));
}

plan::Value pg_uuid(std::string_view b) {
  if (b.size() != 16) return plan::Value();
  const std::string digits = hex::encode_lower(b);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // `i` counts hex digits, two to a byte, so the dashes fall after bytes 4, 6, 8 and 10 and give
    // the usual 8-4-4-4-12 grouping.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.append(digits, i, 2);
  }
  return plan::Value::string(std::move(out));
}

std::optional<plan::Value> pg_json(std::string_view b, bool jsonb) {
  if (jsonb) {
    // Binary jsonb puts a format version byte before the JSON text. Only version 1 is read, and
    // the byte is removed because the parser would reject it; plain json has no such prefix.
    if (b.empty() || b[0] != 1) return std::nullopt;
    b.remove_prefix(1);
  }
  auto doc = json::parse(b);
  if (!doc) return std::nullopt;
  return plan::Value::json(std::move(*doc));
}

// Both float readers reinterpret the assembled bits, so they need exactly 8 or 4 bytes, which the
// callers check first.
double pg_float8(std::string_view b) { return std::bit_cast<double>(pg_be(b, 0, 8)); }
float pg_float4(std::string_view b) { return std::bit_cast<float>(static_cast<std::uint32_t>(pg_be(b, 0, 4))); }

enum class ElementKind { text, integer, floating, boolean };

// A one-dimensional binary array as a JSON array, or nullopt (more dimensions, a NULL where
// the element kind takes none, malformed bytes).
std::optional<plan::Value> pg_array(std::string_view b, ElementKind kind) {
  // The fixed header is 12 bytes: dimension count, a flags word that is not read, and the element
  // OID. A single dimension adds its element count and lower bound, so elements start at byte 20.
  // An int4 array holding one value is 28 bytes: the header, a 4-byte length and 4 bytes of data.
  if (b.size() < 12) return std::nullopt;
  std::int32_t ndim = static_cast<std::int32_t>(pg_be(b, 0, 4));
  std::uint32_t elem = static_cast<std::uint32_t>(pg_be(b, 8, 4));
  json::Json arr = json::Json::array();
  // An empty array is sent with zero dimensions and no count, so it must be answered before the
  // 20-byte check.
  if (ndim == 0) return plan::value_from_json(std::move(arr));
  if (ndim != 1 || b.size() < 20) return std::nullopt;
  std::int64_t count = static_cast<std::int32_t>(pg_be(b, 12, 4));
  std::size_t at = 20;
  for (std::int64_t i = 0; i < count; ++i) {
    if (at + 4 > b.size()) return std::nullopt;
    std::int32_t len = static_cast<std::int32_t>(pg_be(b, at, 4));
    at += 4;
    // A negative length marks a NULL element with no bytes after it. Text and floating arrays
    // carry it as JSON null; integer and boolean arrays are refused whole.
    if (len < 0) {
      if (kind != ElementKind::text && kind != ElementKind::floating) return std::nullopt;
      arr.push_back(nullptr);
      continue;
    }
    // The length comes from the data itself, so it is checked against what remains before the view
    // is cut. One bad element discards the whole array, not just itself.
    if (at + static_cast<std::size_t>(len) > b.size()) return std::nullopt;
    std::string_view e = b.substr(at, static_cast<std::size_t>(len));
    at += static_cast<std::size_t>(len);
    switch (kind) {
      case ElementKind::text:
        if (!text::is_valid_utf8(e)) return std::nullopt;
        arr.push_back(std::string(e));
        break;
      case ElementKind::integer: {
        auto v = pg_read_int(e);
        if (!v) return std::nullopt;
        arr.push_back(*v);
        break;
      }
      case ElementKind::floating: {
        double d = elem == kFloat4 && e.size() == 4 ? widen_float32_via_text(pg_float4(e))
                   : e.size() == 8                 ? pg_float8(e)
                                                   : std::numeric_limits<double>::quiet_NaN();
        if (e.size() != 4 && e.size() != 8) return std::nullopt;
        // JSON has no NaN or infinity, so such elements become null and look the same as SQL
        // NULLs.
        if (std::isfinite(d)) arr.push_back(d);
        else arr.push_back(nullptr);
        break;
      }
      case ElementKind::boolean:
        if (e.size() != 1) return std::nullopt;
        arr.push_back(e[0] != 0);
        break;
    }
  }
  return plan::value_from_json(std::move(arr));
}

// The last step for every type: its text when a text read takes it, else the raw bytes
// when they are UTF-8 without NUL, else Null.
plan::Value pg_text_fallback(std::string_view b) {
  // The NUL test matters because a zero byte is valid UTF-8: an int4 1 sent as 00 00 00 01 would
  // otherwise pass for text. An empty value becomes an empty string, not Null.
  if (b.find('\0') == std::string_view::npos && text::is_valid_utf8(b)) return plan::Value::string(std::string(b));
  return plan::Value();
}

}  // namespace

std::optional<std::string_view> pg_builtin_type_name(std::uint32_t oid) {
  switch (oid) {
    case kBool: return "bool";
    case kBytea: return "bytea";
    case kChar: return "char";
    case kName: return "name";
    case kInt8: return "int8";
    case kInt2: return "int2";
    case kInt4: return "int4";
    case kText: return "text";
    case kJson: return "json";
    case kFloat4: return "float4";
    case kFloat8: return "float8";
    case kUnknown: return "unknown";
    case kBpchar: return "bpchar";
    case kVarchar: return "varchar";
    case kDate: return "date";
    case kTime: return "time";
    case kTimestamp: return "timestamp";
    case kTimestamptz: return "timestamptz";
    case kNumeric: return "numeric";
    case kUuid: return "uuid";
    case kTsvector: return "tsvector";
    case kJsonb: return "jsonb";
    case kBoolArray: return "bool[]";
    case kCharArray: return "char[]";
    case kNameArray: return "name[]";
    case kInt2Array: return "int2[]";
    case kInt4Array: return "int4[]";
    case kTextArray: return "text[]";
    case kBpcharArray: return "bpchar[]";
    case kVarcharArray: return "varchar[]";
    case kInt8Array: return "int8[]";
    case kFloat4Array: return "float4[]";
    case kFloat8Array: return "float8[]";
    default: return std::nullopt;
  }
}

// A case that breaks goes on to the text fallback, while one that returns has the final word, as
// numeric, bytea and tsvector do. Text, varchar and other types without a case take the default
// route, so the fallback is also their normal reader.
plan::Value decode_postgres_value(std::uint32_t oid, std::optional<std::string_view> bytes) {
  if (!bytes) return plan::Value();
  std::string_view b = *bytes;
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
      if (auto v = pg_read_int(b)) return plan::Value::integer(*v);
      break;
    case kNumeric:
      return pg_numeric_to_value(b);
    case kFloat8:
      if (b.size() == 8) return plan::Value::floating(pg_float8(b));
      break;
    case kFloat4:
      if (b.size() == 4) return plan::Value::floating(widen_float32_via_text(pg_float4(b)));
      break;
    case kBool:
      if (b.size() == 1) return plan::Value::boolean(b[0] != 0);
      break;
    case kJson:
    case kJsonb:
      if (auto v = pg_json(b, oid == kJsonb)) return std::move(*v);
      break;
    case kTimestamp:
    case kTimestamptz: {
      plan::Value v = pg_timestamp(b, oid == kTimestamptz);
      // Infinities come back as strings, so a Null here can only mean that the bytes could not be
      // read.
      if (!v.is_null()) return v;
      break;
    }
    case kBytea:
      return bytes_to_text(b);
    case kTime: {
      plan::Value v = pg_time(b);
      if (!v.is_null()) return v;
      break;
    }
    case kUuid:
      if (b.size() == 16) return pg_uuid(b);
      break;
    case kDate: {
      plan::Value v = pg_date(b);
      if (!v.is_null()) return v;
      break;
    }
    case kTextArray:
    case kCharArray:
    case kNameArray:
    case kBpcharArray:
    case kVarcharArray:
      if (auto v = pg_array(b, ElementKind::text)) return std::move(*v);
      break;
    case kInt2Array:
    case kInt4Array:
    case kInt8Array:
      if (auto v = pg_array(b, ElementKind::integer)) return std::move(*v);
      break;
    case kFloat4Array:
    case kFloat8Array:
      if (auto v = pg_array(b, ElementKind::floating)) return std::move(*v);
      break;
    case kBoolArray:
      if (auto v = pg_array(b, ElementKind::boolean)) return std::move(*v);
      break;
    case kTsvector:
      // Its binary form is no text.
      return plan::Value();
    default:
      break;
  }
  return pg_text_fallback(b);
}

}  // namespace velmora::db
