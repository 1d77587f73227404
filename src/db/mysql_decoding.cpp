/*
 * Turns a fetched MySQL value into a plan value, steered by the column's type name.
 * mysql_type_name derives that name from type code, flags and length, and decode_mysql_value
 * compares against it, so a renamed type there must be changed in the decoder too. Numbers, dates
 * and binary types are settled by their own branches; the remaining text-like types end in
 * mysql_general_chain, which tries JSON, then UTF-8 text, then raw bytes.
 */
#include "db/mysql_decoding.h"

#include <mariadb/mysql.h>

#include "base/datetime.h"
#include "base/json.h"
#include "base/text.h"
#include "db/value_decoding.h"

namespace velmora::db {

namespace {

constexpr unsigned int kMysqlBinaryCharset = 63;

bool mysql_is_binary(const MysqlColumnInfo& c) { return (c.flags & BINARY_FLAG) != 0; }

std::string mysql_with_sign(const char* name, const MysqlColumnInfo& c) {
  std::string n = name;
  if (c.flags & UNSIGNED_FLAG) n += " UNSIGNED";
  return n;
}

// Gates the general chain by type code: a type that no earlier branch decoded and that is not
// listed here becomes a null value.
bool mysql_chain_accepts(int type) {
  switch (type) {
    case MYSQL_TYPE_NULL: case MYSQL_TYPE_JSON: case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING: case MYSQL_TYPE_ENUM: case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
      return true;
    default:
      return false;
  }
}

// Microseconds are scaled to nanoseconds: 250000 becomes 250000000, and the largest fraction,
// 999999000, still fits an int. Callers turn an empty result into a null value.
std::optional<datetime::LocalDateTime> mysql_local(const MysqlFetched::Time& t) {
  return datetime::make_local(t.year, static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
                              static_cast<int>(t.minute), static_cast<int>(t.second), static_cast<int>(t.micro * 1000));
}

}  // namespace

std::string mysql_type_name(const MysqlColumnInfo& c) {
  switch (c.type) {
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    // The length is tested before the sign, so a one-digit TINYINT is BOOLEAN even when it is
    // unsigned.
    case MYSQL_TYPE_TINY: return c.length == 1 ? "BOOLEAN" : mysql_with_sign("TINYINT", c);
    case MYSQL_TYPE_SHORT: return mysql_with_sign("SMALLINT", c);
    case MYSQL_TYPE_LONG: return mysql_with_sign("INT", c);
    case MYSQL_TYPE_INT24: return mysql_with_sign("MEDIUMINT", c);
    case MYSQL_TYPE_LONGLONG: return mysql_with_sign("BIGINT", c);
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_VAR_STRING: return mysql_is_binary(c) ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_TINY_BLOB: return mysql_is_binary(c) ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return mysql_is_binary(c) ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return mysql_is_binary(c) ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return mysql_is_binary(c) ? "BLOB" : "TEXT";
    // The server reports ENUM columns under the string type code, and only the flag tells them
    // from CHAR.
    case MYSQL_TYPE_STRING:
      if (mysql_is_binary(c)) return "BINARY";
      if (c.flags & ENUM_FLAG) return "ENUM";
      return "CHAR";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    default: return "UNKNOWN";
  }
}

// JSON is tried first whatever the character set, so a text column holding {"a":1} comes out as a
// JSON value, not a string.
plan::Value mysql_general_chain(std::string_view bytes, unsigned int charsetnr) {
  if (auto doc = json::parse(bytes)) return plan::Value::json(std::move(*doc));
  if (charsetnr != kMysqlBinaryCharset && text::is_valid_utf8(bytes)) return plan::Value::string(std::string(bytes));
  return bytes_to_text(bytes);
}

plan::Value decode_mysql_value(const MysqlColumnInfo& c, const MysqlFetched& v) {
  if (v.is_null) return plan::Value();
  const bool temporal = c.type == MYSQL_TYPE_DATE || c.type == MYSQL_TYPE_DATETIME || c.type == MYSQL_TYPE_TIMESTAMP;
  // MySQL's zero date, 0000-00-00, is no calendar day and becomes null. All three parts must be
  // zero to match here.
  if (temporal && v.time.year == 0 && v.time.month == 0 && v.time.day == 0) return plan::Value();
  const std::string t = mysql_type_name(c);
  if (t.size() >= 8 && t.ends_with("UNSIGNED")) {
    // The signed field only carries the bits: a stored -1 reads as 18446744073709551615, which
    // exceeds INT64_MAX and becomes a decimal, while 200 stays an integer.
    auto u = static_cast<std::uint64_t>(v.integer);
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return plan::Value::decimal(plan::Decimal::from_u64(u));
    return plan::Value::integer(static_cast<std::int64_t>(u));
  }
  if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "BIGINT" || t == "YEAR")
    return plan::Value::integer(v.integer);
  if (t == "BOOLEAN") return plan::Value::boolean(v.integer != 0);
  if (t == "FLOAT" || t == "DOUBLE") return plan::Value::floating(v.floating);
  if (t == "DECIMAL") {
    if (auto d = plan::Decimal::parse(v.bytes)) return plan::Value::decimal(*d);
    // More digits than the decimal holds: the exact text rather than nothing.
    return plan::Value::string(std::string(v.bytes));
  }
  if (t == "DATE") {
    auto l = mysql_local(v.time);
    return l ? plan::Value::date(datetime::write_date(*l)) : plan::Value();
  }
  if (t == "DATETIME" || t == "TIMESTAMP") {
    auto l = mysql_local(v.time);
    return l ? plan::Value::date_time(datetime::write_plain(*l)) : plan::Value();
  }
  if (t == "TIME") {
    // A MySQL TIME is a span that may be negative or exceed a day. Only 00:00:00 up to just before
    // 24:00:00 is a time of day; 25:00:00 gives null.
    if (v.time.negative || v.time.day != 0 || v.time.hour >= 24) return plan::Value();
    // The epoch day is borrowed because make_local needs a full date. The date is then cut off at
    // the first space, so "1970-01-01 08:30:00" leaves "08:30:00".
    MysqlFetched::Time on_epoch = v.time;
    on_epoch.year = 1970;
    on_epoch.month = 1;
    on_epoch.day = 1;
    auto l = mysql_local(on_epoch);
    if (!l) return plan::Value();
    std::string full = datetime::write_plain(*l);
    return plan::Value::string(full.substr(full.find(' ') + 1));
  }
  // JSON that does not parse is not lost: it falls through to the general chain, which keeps it as
  // text or bytes.
  if (t == "JSON") {
    if (auto doc = json::parse(v.bytes)) return plan::Value::json(std::move(*doc));
  }
  // Binary types leave before the chain, so bytes that happen to spell a JSON document are not
  // parsed as one.
  if (t == "BLOB" || t == "TINYBLOB" || t == "MEDIUMBLOB" || t == "LONGBLOB" || t == "BINARY" || t == "VARBINARY" ||
      t == "BIT" || t == "GEOMETRY")
    return bytes_to_text(v.bytes);
  if (!mysql_chain_accepts(c.type)) return plan::Value();
  return mysql_general_chain(v.bytes, c.charsetnr);
}

}  // namespace velmora::db
