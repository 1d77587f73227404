/*
 * Turns JSON write values into bound ODBC parameters and runs SQL on one connection through a
 * cache of prepared statement handles. The counted, text-query and output calls share run, which
 * finds or prepares the statement, converts and binds the values and executes; the calling method
 * then reads its result and closes the cursor. Plain SQL goes through execute_direct on a handle
 * of its own. ODBC keeps diagnostics on the handle, so failure builds the error before that handle
 * is closed or freed, and it also records a lost connection.
 */
#include "db/sql_write/odbc_statements.h"

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include "base/text.h"
#include "db/odbc_pool.h"
#include "db/sql_write/write_values.h"
#include "formats/text_decoding.h"

namespace velmora::db::sql_write {

// to_odbc_param copies these structures into the raw date_time bytes with memcpy, so a field
// smaller than either structure must stop the build rather than be overrun.
static_assert(sizeof(SQL_TIMESTAMP_STRUCT) <= sizeof(OdbcParameter::date_time), "room for the timestamp structure");
static_assert(sizeof(SQL_DATE_STRUCT) <= sizeof(OdbcParameter::date_time), "room for the date structure");

namespace {

// Counted in UTF-16 units, not bytes: a text of 4000 units is still declared SQL_WVARCHAR, one of
// 4001 becomes SQL_WLONGVARCHAR.
constexpr std::size_t kOdbcWriteLongUnits = 4000;
constexpr std::size_t kKeyReadUnits = 512;

bool odbc_write_ok(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

// Type 0, used when the target is not known, is none of these, so a date text then still goes as a
// date structure.
bool character_sql_type(short t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
         t == SQL_WLONGVARCHAR;
}

// The date or date-time a text stands for, read on its trimmed form; a date alone must be
// exactly "YYYY-MM-DD".
std::optional<DateTimeParts> odbc_date_time_of(const std::string& s) {
  const std::string_view trimmed = text::trim(s);
  auto parts = match_date_time(trimmed);
  // The length test applies to the trimmed text and spares texts with a time, whose length varies
  // with their fraction digits.
  if (parts && !parts->has_time && trimmed.size() != 10) return std::nullopt;
  return parts;
}

// ODBC wants the column size in characters but the indicator in bytes: "abc" gives column_size 3
// and indicator 6.
void odbc_text_param(OdbcParameter& p, std::string_view text) {
  p.text = odbc_wide(text);
  p.c_type = SQL_C_WCHAR;
  p.sql_type = p.text.size() > kOdbcWriteLongUnits ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  p.column_size = p.text.size();
  p.indicator = static_cast<std::int64_t>(p.text.size() * sizeof(char16_t));
}

// The value still travels as wide text; what changes is the declared type, with the precision and
// scale the digits need. "123.45" is declared with column_size 5 and decimal_digits 2.
void odbc_decimal_param(OdbcParameter& p, std::string_view text) {
  odbc_text_param(p, text);
  const DecimalShape shape = decimal_shape(text);
  p.sql_type = SQL_DECIMAL;
  p.column_size = shape.precision;
  p.decimal_digits = shape.scale;
}

}  // namespace

// Precision counts the whole digits without leading zeros plus all fraction digits, trailing zeros
// included. "-0012.50" gives precision 4 and scale 2; "0.05" gives 2 and 2.
DecimalShape decimal_shape(std::string_view digits_text) {
  std::string_view t = text::trim(digits_text);
  while (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  // A whole part of zeros alone, or an empty one, makes the search return npos; the min turns that
  // into "all of it is leading zeros".
  const std::size_t zeros = std::min(whole.find_first_not_of('0'), whole.size());
  DecimalShape shape;
  shape.scale = static_cast<short>(std::min<std::size_t>(fraction.size(), 32767));
  // A plain "0" would count no digits at all, and a decimal needs a precision of at least 1.
  shape.precision = std::max<std::uint64_t>(whole.size() - zeros + fraction.size(), 1);
  return shape;
}

json::Json key_text_to_json(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return json::Json(std::string(text));
  std::uint64_t magnitude = 0;
  // The magnitude is built unsigned with overflow checks, so a digit string too long for 64 bits
  // is returned as text instead of wrapping.
  for (char c : digits)
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude))
      return json::Json(std::string(text));
  // The negative side reaches one further: "-9223372036854775808" is an integer, while the same
  // digits without the sign stay text.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > limit) return json::Json(std::string(text));
  // The smallest value is named directly because its magnitude does not fit in int64_t and so
  // cannot be converted and negated.
  if (negative) return json::Json(magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
  return json::Json(static_cast<std::int64_t>(magnitude));
}

// The order of the tests matters: large unsigned numbers are taken out before the general integer
// case, and objects are tried as decimal and JSON markers before being written out as compact
// JSON.
OdbcParameter to_odbc_param(const json::Json& v, short target_sql_type, short target_digits) {
  OdbcParameter p;
  if (v.is_null()) {
    p.c_type = SQL_C_CHAR;
    p.sql_type = SQL_VARCHAR;
    p.column_size = 1;
    p.indicator = SQL_NULL_DATA;
  } else if (v.is_boolean()) {
    p.c_type = SQL_C_BIT;
    p.sql_type = SQL_BIT;
    p.bit = v.get<bool>() ? 1 : 0;
    p.has_indicator = false;
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    // 9223372036854775808 is one past the signed range, so it is sent as a decimal of precision 19
    // and scale 0.
    odbc_decimal_param(p, std::to_string(v.get<std::uint64_t>()));
  } else if (v.is_number_integer()) {
    p.c_type = SQL_C_SBIGINT;
    p.sql_type = SQL_BIGINT;
    p.integer = v.get<std::int64_t>();
    p.has_indicator = false;
  } else if (v.is_number_float()) {
    p.c_type = SQL_C_DOUBLE;
    p.sql_type = SQL_DOUBLE;
    p.floating = v.get<double>();
    p.has_indicator = false;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A text column keeps the text: a driver would store a date structure in its own format.
    auto parts = character_sql_type(target_sql_type) ? std::nullopt : odbc_date_time_of(s);
    if (parts && parts->has_time) {
      SQL_TIMESTAMP_STRUCT ts{};
      ts.year = static_cast<SQLSMALLINT>(parts->year);
      ts.month = static_cast<SQLUSMALLINT>(parts->month);
      ts.day = static_cast<SQLUSMALLINT>(parts->day);
      ts.hour = static_cast<SQLUSMALLINT>(parts->hour);
      ts.minute = static_cast<SQLUSMALLINT>(parts->minute);
      ts.second = static_cast<SQLUSMALLINT>(parts->second);
      ts.fraction = static_cast<SQLUINTEGER>(parts->nanos);
      std::memcpy(p.date_time, &ts, sizeof ts);
      p.c_type = SQL_C_TYPE_TIMESTAMP;
      p.sql_type = SQL_TYPE_TIMESTAMP;
      // Declared wide enough for the digits given (up to nanoseconds), so none is cut.
      const int wanted = std::max({6, parts->fraction_digits,
                                   target_sql_type == SQL_TYPE_TIMESTAMP ? static_cast<int>(target_digits) : 0});
      // At least 6 digits are declared, more if the text or a timestamp target has more, and 9 at
      // most because the fraction is held in nanoseconds. A text with 3 digits for a target of 7
      // is declared with 7.
      p.decimal_digits = static_cast<short>(std::min(wanted, 9));
      p.indicator = sizeof ts;
    } else if (parts) {
      SQL_DATE_STRUCT d{};
      d.year = static_cast<SQLSMALLINT>(parts->year);
      d.month = static_cast<SQLUSMALLINT>(parts->month);
      d.day = static_cast<SQLUSMALLINT>(parts->day);
      std::memcpy(p.date_time, &d, sizeof d);
      p.c_type = SQL_C_TYPE_DATE;
      p.sql_type = SQL_TYPE_DATE;
      p.indicator = sizeof d;
    } else {
      odbc_text_param(p, s);
    }
  } else if (const std::string* d = marker_text(v, kDecimalMarker)) {
    odbc_decimal_param(p, *d);
  } else if (const std::string* j = marker_text(v, kJsonMarker)) {
    odbc_text_param(p, *j);
  } else {
    odbc_text_param(p, json::to_compact(v));
  }
  return p;
}

// Searches for fixed fragments, case-sensitively. The comma closing each code keeps "-206," from
// matching a longer code such as -2061.
bool odbc_table_missing(std::string_view failure_text) {
  static constexpr std::string_view kMissing[] = {
      "State: 42S02,", "State: 42P01,",
      // Informix answers with its own code; SQLite's driver with a general state and this text.
      "Native error: -206,", "no such table:"};
  return std::any_of(std::begin(kMissing), std::end(kMissing),
                     [&](std::string_view m) { return failure_text.find(m) != std::string_view::npos; });
}

// The driver writes to both members by address during SQLExecute, so the object must outlive the
// run call it is passed to.
struct OdbcStatementCache::OutputText {
  std::vector<char> buffer;
  SQLLEN indicator = 0;
};

// Frees the statement handles but not the connection, which must therefore still be allocated when
// the cache is destroyed.
OdbcStatementCache::~OdbcStatementCache() {
  for (auto& [sql, prepared] : statements_) SQLFreeHandle(SQL_HANDLE_STMT, prepared.stmt);
}

// Must be called before another ODBC call on the same handle, which would discard the diagnostics.
// SQLSTATE class 08 covers connection errors; the flag is not cleared again here.
Error OdbcStatementCache::failure(std::string_view function, short handle_type, void* handle) {
  if (odbc_sqlstate(handle_type, handle).starts_with("08")) lost_ = true;
  return make_error(odbc_failure_text(function, handle_type, handle));
}

// A statement enters the cache only after it was prepared, so a failed text is tried afresh next
// time. The returned pointer stays valid as the cache grows, since unordered_map does not move its
// elements on a rehash.
Result<OdbcStatementCache::Prepared*> OdbcStatementCache::prepare(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!odbc_write_ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return failure("SQLAllocHandle", SQL_HANDLE_DBC, dbc_);
  std::u16string wide = odbc_wide(sql);
  if (!odbc_write_ok(SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size())))) {
    // The error is taken first, because freeing the handle destroys its diagnostics.
    Error e = failure("SQLPrepare", SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return e;
  }
  Prepared prepared;
  prepared.stmt = stmt;
  return &statements_.emplace(sql, std::move(prepared)).first->second;
}

// On success the returned handle still belongs to the cache: the caller closes its cursor but must
// not free it. The caller also owns params, whose storage the bindings point into.
Result<void*> OdbcStatementCache::run(const std::string& sql, const std::vector<json::Json>& values,
                                      std::vector<OdbcParameter>& params, OutputText* output) {
  auto prepared = prepare(sql);
  if (!prepared) return std::move(prepared).take_error();
  Prepared& pr = **prepared;
  SQLHSTMT st = pr.stmt;
  // A reused handle may still have an open cursor and bindings to the previous call's parameters,
  // which no longer exist; both are dropped before new ones are made.
  SQLFreeStmt(st, SQL_CLOSE);
  SQLFreeStmt(st, SQL_RESET_PARAMS);
  if (pr.target_type.size() < values.size()) {
    pr.target_type.resize(values.size());
    pr.target_digits.resize(values.size());
  }
  params.clear();
  params.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json::Json& v = values[i];
    short target = 0;
    // Only a text that would change type asks what the target column is.
    if (v.is_string() && odbc_date_time_of(v.get_ref<const std::string&>())) {
      // An empty optional means not asked yet. A failed description is stored as 0, so the driver
      // is asked once per marker for as long as the statement is cached.
      if (!pr.target_type[i]) {
        SQLSMALLINT type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        const bool described =
            odbc_write_ok(SQLDescribeParam(st, static_cast<SQLUSMALLINT>(i + 1), &type, &size, &digits, &nullable));
        pr.target_type[i] = described ? type : 0;
        pr.target_digits[i] = described ? digits : 0;
      }
      target = *pr.target_type[i];
    }
    // The digits count only for a timestamp target, so passing remembered ones with a target of 0
    // changes nothing.
    params.push_back(to_odbc_param(v, target, pr.target_digits[i]));
  }
  // Binding waits until the vector is complete, because the driver keeps the addresses it is given
  // until execution and a moved element would leave them dangling.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (!odbc_write_ok(bind_odbc_parameter(st, static_cast<std::uint16_t>(i + 1), params[i])))
      return failure("SQLBindParameter", SQL_HANDLE_STMT, st);
  if (output) {
    const auto room = static_cast<SQLLEN>(output->buffer.size());
    // The output takes the marker after the inputs: with three values it is number 4.
    if (!odbc_write_ok(SQLBindParameter(st, static_cast<SQLUSMALLINT>(params.size() + 1), SQL_PARAM_OUTPUT, SQL_C_CHAR,
                                        SQL_VARCHAR, static_cast<SQLULEN>(room), 0, output->buffer.data(), room,
                                        &output->indicator)))
      return failure("SQLBindParameter", SQL_HANDLE_STMT, st);
  }
  const SQLRETURN rc = SQLExecute(st);
  // ODBC 3 answers SQL_NO_DATA when an update or delete matched no rows, which counts as success
  // here.
  if (!odbc_write_ok(rc) && rc != SQL_NO_DATA) return failure("SQLExecute", SQL_HANDLE_STMT, st);
  return static_cast<void*>(st);
}

Result<std::optional<std::uint64_t>> OdbcStatementCache::execute_counted(const std::string& sql,
                                                                         const std::vector<json::Json>& values) {
  std::vector<OdbcParameter> params;
  auto ran = run(sql, values, params, nullptr);
  if (!ran) return std::move(ran).take_error();
  SQLLEN count = -1;
  const bool counted = odbc_write_ok(SQLRowCount(*ran, &count));
  std::optional<Error> e;
  // Taken before the cursor is closed, since that call would replace the diagnostics.
  if (!counted) e = failure("SQLRowCount", SQL_HANDLE_STMT, *ran);
  SQLFreeStmt(*ran, SQL_CLOSE);
  if (e) return std::move(*e);
  // Drivers report -1 when the number of rows is not available; zero remains a real count.
  if (count < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(count));
}

Result<std::optional<std::string>> OdbcStatementCache::query_text(const std::string& sql,
                                                                 const std::vector<json::Json>& values) {
  std::vector<OdbcParameter> params;
  auto ran = run(sql, values, params, nullptr);
  if (!ran) return std::move(ran).take_error();
  SQLHSTMT st = *ran;
  // Closes the cursor on every way out, after the return value is built, so failure can still read
  // the handle's diagnostics.
  struct CloseCursor {
    SQLHSTMT st;
    ~CloseCursor() { SQLFreeStmt(st, SQL_CLOSE); }
  } close{st};
  SQLSMALLINT columns = 0;
  if (!odbc_write_ok(SQLNumResultCols(st, &columns))) return failure("SQLNumResultCols", SQL_HANDLE_STMT, st);
  // A statement without a result set has nothing to fetch, and SQLFetch would report an error for
  // it.
  if (columns == 0) return std::optional<std::string>();
  SQLRETURN rc = SQLFetch(st);
  if (rc == SQL_NO_DATA) return std::optional<std::string>();
  if (!odbc_write_ok(rc)) return failure("SQLFetch", SQL_HANDLE_STMT, st);
  std::u16string units;
  char16_t chunk[kKeyReadUnits];
  for (;;) {
    SQLLEN indicator = 0;
    rc = SQLGetData(st, 1, SQL_C_WCHAR, chunk, sizeof chunk, &indicator);
    if (rc == SQL_NO_DATA) break;
    if (!odbc_write_ok(rc)) return failure("SQLGetData", SQL_HANDLE_STMT, st);
    if (indicator == SQL_NULL_DATA) return std::optional<std::string>();
    // The indicator gives the bytes that were left before this call, and one unit of the chunk
    // holds the terminator. A value of 1200 units arrives as 511, 511 and 178.
    const std::size_t got = indicator == SQL_NO_TOTAL ? kKeyReadUnits - 1
                                                      : std::min<std::size_t>(static_cast<std::size_t>(indicator) / 2,
                                                                              kKeyReadUnits - 1);
    units.append(chunk, got);
    // SQL_SUCCESS_WITH_INFO (01004): more of the value is left to read.
    if (rc == SQL_SUCCESS) break;
  }
  // Decoding waits for the whole value, so a surrogate pair split between two chunks is still read
  // as one character.
  const std::string value = formats::decode_utf16_lossy(std::span<const char16_t>(units.data(), units.size()));
  return std::optional<std::string>(std::string(text::trim(value)));
}

Result<std::optional<std::string>> OdbcStatementCache::execute_with_output(const std::string& sql,
                                                                          const std::vector<json::Json>& values,
                                                                          std::size_t room) {
  OutputText out;
  out.buffer.assign(room, '\0');
  std::vector<OdbcParameter> params;
  auto ran = run(sql, values, params, &out);
  if (!ran) return std::move(ran).take_error();
  SQLFreeStmt(*ran, SQL_CLOSE);
  if (out.indicator == SQL_NULL_DATA) return std::optional<std::string>();
  // A key cut to the buffer would link rows to another record: refuse it.
  if (out.indicator == SQL_NO_TOTAL || out.indicator >= static_cast<SQLLEN>(room))
    return make_error(fmt::format("the value returned is longer than {} bytes", room - 1));
  const std::size_t n = std::min(static_cast<std::size_t>(std::max<SQLLEN>(out.indicator, 0)), room - 1);
  // The text ends at the first NUL, even when the indicator claims more bytes.
  const std::string bytes(out.buffer.data(), strnlen(out.buffer.data(), n));
  return std::optional<std::string>(std::string(text::trim(text::lossy_utf8(bytes))));
}

// Uses a fresh handle and leaves the cache alone, so the text is not kept prepared and no cached
// statement's cursor or bindings are touched.
Result<void> OdbcStatementCache::execute_direct(const std::string& sql) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!odbc_write_ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return failure("SQLAllocHandle", SQL_HANDLE_DBC, dbc_);
  std::u16string wide = odbc_wide(sql);
  const SQLRETURN rc =
      SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()));
  Result<void> out;
  if (!odbc_write_ok(rc) && rc != SQL_NO_DATA) out = failure("SQLExecDirect", SQL_HANDLE_STMT, stmt);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return out;
}

}  // namespace velmora::db::sql_write
