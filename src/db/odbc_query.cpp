/*
 * Runs one SQL statement on a pooled ODBC connection and hands its rows out in portions.
 * start_odbc_query takes a connection and sends execute_odbc to the blocking pool, which binds the
 * parameters, executes and, when there is a result set, lets prepare_odbc_fetch describe the
 * columns and bind their buffers. Later steps fetch a batch into those buffers, convert it column
 * by column and queue the rows in the shared OdbcReading. That object must stay at one address
 * while the driver holds pointers into it, and its handle mutex keeps a cancel from meeting a
 * freed statement.
 */
#include "db/odbc_query.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include "base/json.h"
#include "base/text.h"
#include "db/blocking_reading.h"
#include "db/odbc_value.h"
#include "db/value_decoding.h"
#include "formats/text_decoding.h"
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/task_failure.h"

namespace velmora::db {

// bind_odbc_parameter passes the address of an int64_t indicator as an SQLLEN pointer, so the two
// sizes must match.
static_assert(sizeof(SQLLEN) == sizeof(std::int64_t), "ODBC lengths are 64-bit on this platform");
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager's wide characters are UTF-16");

namespace {

constexpr std::size_t kOdbcLongTextUnits = 4000;
constexpr SQLULEN kOdbcBatchRows = 1000;
// With a room of 65536 characters one cell takes 131073 units, so 64 rows need about 17 MB per
// column where 1000 would need 262 MB.
constexpr SQLULEN kOdbcLongBatchRows = 64;
constexpr std::size_t kOdbcNameUnits = 1024;
constexpr const char* kReadTaskFailed = "ODBC read task failed";

bool odbc_ok(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

}  // namespace

// Null, booleans, integers and floats travel in native C types; the remaining kinds go as text, so
// a decimal is not squeezed through a double.
OdbcParameter odbc_parameter(const plan::Value& v) {
  OdbcParameter p;
  // The text has no terminating zero, so its length must travel in the indicator, in bytes: "abc"
  // gives a column size of 3 and an indicator of 6.
  auto as_text = [&p](std::string_view text) {
    p.text = odbc_wide(text);
    p.c_type = SQL_C_WCHAR;
    p.sql_type = p.text.size() > kOdbcLongTextUnits ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
    p.column_size = p.text.size();
    p.indicator = static_cast<std::int64_t>(p.text.size() * sizeof(char16_t));
  };
  switch (v.kind()) {
    case plan::ValueKind::Null:
      p.c_type = SQL_C_CHAR;
      p.sql_type = SQL_VARCHAR;
      p.column_size = 1;
      p.indicator = SQL_NULL_DATA;
      break;
    case plan::ValueKind::Bool:
      p.c_type = SQL_C_BIT;
      p.sql_type = SQL_BIT;
      p.bit = v.as_bool() ? 1 : 0;
      // Without an indicator the driver takes the value as not null, and a fixed-size type needs
      // no length.
      p.has_indicator = false;
      break;
    case plan::ValueKind::Int:
      p.c_type = SQL_C_SBIGINT;
      p.sql_type = SQL_BIGINT;
      p.integer = v.as_int();
      p.has_indicator = false;
      break;
    case plan::ValueKind::Float:
      p.c_type = SQL_C_DOUBLE;
      p.sql_type = SQL_DOUBLE;
      p.floating = v.as_float();
      p.has_indicator = false;
      break;
    case plan::ValueKind::Decimal: as_text(v.as_decimal().to_text()); break;
    case plan::ValueKind::Json: as_text(json::to_compact(v.as_json())); break;
    default: as_text(plan::value_to_text(v)); break;
  }
  return p;
}

// The driver stores the addresses given here and reads the values only at execution, so p must
// neither move nor change in between.
short bind_odbc_parameter(void* stmt, std::uint16_t index, OdbcParameter& p) {
  SQLPOINTER value = nullptr;
  SQLLEN length = 0;
  switch (p.c_type) {
    case SQL_C_CHAR: value = &p.null_byte; length = 1; break;
    case SQL_C_BIT: value = &p.bit; break;
    case SQL_C_SBIGINT: value = &p.integer; break;
    case SQL_C_DOUBLE: value = &p.floating; break;
    case SQL_C_TYPE_DATE: value = p.date_time; length = sizeof(SQL_DATE_STRUCT); break;
    case SQL_C_TYPE_TIMESTAMP: value = p.date_time; length = sizeof(SQL_TIMESTAMP_STRUCT); break;
    default: value = p.text.data(); length = static_cast<SQLLEN>(p.text.size() * sizeof(char16_t)); break;
  }
  SQLLEN* indicator = p.has_indicator ? reinterpret_cast<SQLLEN*>(&p.indicator) : nullptr;
  return SQLBindParameter(static_cast<SQLHSTMT>(stmt), index, SQL_PARAM_INPUT, p.c_type, p.sql_type, p.column_size,
                          p.decimal_digits, value, length, indicator);
}

namespace {

// What the stream shares with the jobs on the blocking pool; a job may outlive a stream that
// stopped waiting for it. The statement is freed, and the connection released, as soon as
// the result ends or fails, on the thread of that job.
struct OdbcReading {
  PooledOdbcConnection conn;
  // Guards the statement handle's life against a SQLCancel from another thread.
  std::mutex handle_mutex;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool columns_bound = false;
  std::vector<OdbcColumnDesc> columns;
  std::vector<std::size_t> room;  // E per column: one value takes 2E units plus a zero
  std::optional<ResultLayout> layout;
  std::vector<std::vector<char16_t>> buffers;
  std::vector<std::vector<SQLLEN>> indicators;
  SQLULEN batch = 0;
  SQLULEN fetched = 0;
  std::deque<plan::Row> ready;
  std::optional<std::string> pending_error;  // never set: every error ends the reading at once
  // True once the statement is freed and the connection given back; no further fetch may be tried
  // then.
  std::atomic<bool> finished{false};
  // True while a job is inside execute_odbc or step_odbc, which tells a cancel whether there is a
  // running call to interrupt.
  std::atomic<bool> busy{false};

  ~OdbcReading() { end(); }

  // Runs again from the destructor after a normal end, where the nulled handle keeps the statement
  // from being freed twice. The statement goes before the connection, because a released
  // connection may serve another query at once.
  void end() {
    {
      std::lock_guard lock(handle_mutex);
      if (stmt != SQL_NULL_HSTMT) {
        if (columns_bound) SQLFreeStmt(stmt, SQL_UNBIND);
        // Also closes a cursor still open.
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        stmt = SQL_NULL_HSTMT;
      }
    }
    conn.release();
    finished = true;
  }

  // The flag must be set before end(), whose release decides between reuse and disconnect. Build
  // the text first with failure(): after end() the statement and its diagnostics are gone.
  Result<void> fail(std::string text) {
    conn.discard();
    end();
    return make_error(std::move(text));
  }

  std::string failure(std::string_view function) const { return odbc_failure_text(function, SQL_HANDLE_STMT, stmt); }

  // A character outside the basic plane takes two UTF-16 units, hence the doubling; the extra unit
  // holds the terminating zero. Room 40 gives 81 units, or 162 bytes.
  std::size_t element_units(std::size_t column) const { return 2 * room[column] + 1; }
};

struct BusyMark {
  std::atomic<bool>& busy;
  explicit BusyMark(std::atomic<bool>& b) : busy(b) { busy = true; }
  ~BusyMark() { busy = false; }
};

// SQLColAttributeW lengths are in bytes.
Result<std::string> odbc_column_name(OdbcReading& r, SQLUSMALLINT column) {
  std::u16string name(kOdbcNameUnits + 1, u'\0');
  SQLSMALLINT bytes = 0;
  SQLRETURN rc = SQLColAttributeW(r.stmt, column, SQL_DESC_NAME, name.data(),
                                  static_cast<SQLSMALLINT>(name.size() * sizeof(char16_t)), &bytes, nullptr);
  if (!odbc_ok(rc)) return make_error(r.failure("SQLColAttribute"));
  std::size_t units = static_cast<std::size_t>(std::max<SQLSMALLINT>(bytes, 0)) / sizeof(char16_t);
  // The driver reports the full length even when it cut the name, so 1025 units or more mean a
  // second call with a larger buffer.
  if (units >= name.size()) {
    name.assign(units + 1, u'\0');
    // The buffer length is a signed 16-bit number; 32766 is the largest even value it can hold,
    // and wide buffers need even byte counts.
    rc = SQLColAttributeW(r.stmt, column, SQL_DESC_NAME, name.data(),
                          static_cast<SQLSMALLINT>(std::min<std::size_t>(name.size() * sizeof(char16_t), 32766)),
                          &bytes, nullptr);
    if (!odbc_ok(rc)) return make_error(r.failure("SQLColAttribute"));
    units = std::min(static_cast<std::size_t>(std::max<SQLSMALLINT>(bytes, 0)) / sizeof(char16_t), name.size() - 1);
  }
  name.resize(std::min(units, name.size()));
  // A driver may count the terminating zero.
  if (auto zero = name.find(u'\0'); zero != std::u16string::npos) name.resize(zero);
  return formats::decode_utf16_lossy(std::span<const char16_t>(name.data(), name.size()));
}

Result<SQLLEN> odbc_numeric_attribute(OdbcReading& r, SQLUSMALLINT column, SQLUSMALLINT field) {
  SQLLEN value = 0;
  if (!odbc_ok(SQLColAttributeW(r.stmt, column, field, nullptr, 0, nullptr, &value)))
    return make_error(r.failure("SQLColAttribute"));
  return value;
}

// Asks the driver only for the sizes that odbc_column_room or the conversion uses for the column's
// group; groups with a fixed room need the type alone.
Result<OdbcColumnDesc> odbc_column_desc(OdbcReading& r, SQLUSMALLINT column) {
  OdbcColumnDesc d;
  auto type = odbc_numeric_attribute(r, column, SQL_DESC_CONCISE_TYPE);
  if (!type) return std::move(type).take_error();
  d.sql_type = static_cast<std::int16_t>(*type);
  const OdbcColumnGroup group = odbc_column_group(d.sql_type);
  auto read_size = [&](SQLUSMALLINT field) -> Result<void> {
    auto v = odbc_numeric_attribute(r, column, field);
    if (!v) return std::move(v).take_error();
    // Zero stands for a size the driver does not know, including negative answers;
    // odbc_column_room then falls back to its own limits.
    d.size = *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
    return {};
  };
  Result<void> read;
  switch (group) {
    case OdbcColumnGroup::character:
    case OdbcColumnGroup::long_character: read = read_size(SQL_DESC_DISPLAY_SIZE); break;
    case OdbcColumnGroup::binary:
    case OdbcColumnGroup::long_binary: read = read_size(SQL_DESC_OCTET_LENGTH); break;
    case OdbcColumnGroup::exact_numeric: {
      read = read_size(SQL_DESC_PRECISION);
      if (!read) break;
      auto scale = odbc_numeric_attribute(r, column, SQL_DESC_SCALE);
      if (!scale) return std::move(scale).take_error();
      d.scale = static_cast<std::int16_t>(std::clamp<SQLLEN>(*scale, INT16_MIN, INT16_MAX));
      break;
    }
    default: break;
  }
  if (!read) return std::move(read).take_error();
  return d;
}

// Describes the result's columns, sizes their buffers and binds them.
Result<void> prepare_odbc_fetch(OdbcReading& r) {
  SQLSMALLINT count = 0;
  if (!odbc_ok(SQLNumResultCols(r.stmt, &count)))
    return r.fail(format_odbc_error("ODBC metadata", r.failure("SQLNumResultCols")));
  std::vector<std::string> names;
  bool any_long = false;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(count); ++c) {
    auto name = odbc_column_name(r, c);
    if (!name) return r.fail(format_odbc_error("ODBC column name", name.error()));
    auto desc = odbc_column_desc(r, c);
    if (!desc) return r.fail(format_odbc_error("ODBC column type", desc.error()));
    // ODBC numbers columns from 1 but the made-up names count from 0, so an unnamed first column
    // becomes col_0.
    desc->name = name->empty() ? fmt::format("col_{}", c - 1) : std::move(*name);
    const OdbcColumnRoom room = odbc_column_room(*desc);
    any_long = any_long || room.long_column;
    r.room.push_back(room.chars);
    names.push_back(desc->name);
    r.columns.push_back(std::move(*desc));
  }
  r.layout = ResultLayout::of(names);
  SQLULEN batch = any_long ? kOdbcLongBatchRows : kOdbcBatchRows;
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    try {
      // Allocated in full before binding, because the driver keeps these addresses and a later
      // resize would leave it writing to freed memory.
      r.buffers.emplace_back(batch * r.element_units(c));
      r.indicators.emplace_back(batch);
    } catch (const std::exception&) {
      return r.fail(fmt::format("ODBC buffer for column {}: cannot allocate {} elements of {} bytes", r.columns[c].name,
                                batch, r.element_units(c) * sizeof(char16_t)));
    }
  }
  auto bind_failed = [&r](std::string_view function) {
    return r.fail(format_odbc_error("ODBC bind", r.failure(function)));
  };
  if (!odbc_ok(SQLSetStmtAttrW(r.stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)))
    return bind_failed("SQLSetStmtAttr");
  SQLRETURN rc = SQLSetStmtAttrW(r.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(batch), 0);
  if (!odbc_ok(rc)) return bind_failed("SQLSetStmtAttr");
  // 01S02 means that the driver put another value in place of the one asked for, so the real array
  // size is read back. A smaller one only leaves part of the buffers unused.
  if (rc == SQL_SUCCESS_WITH_INFO && odbc_sqlstate(SQL_HANDLE_STMT, r.stmt) == "01S02") {
    SQLULEN granted = 0;
    if (!odbc_ok(SQLGetStmtAttrW(r.stmt, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr)))
      return bind_failed("SQLGetStmtAttr");
    // Larger than asked would not fit the buffers.
    if (granted < 1 || granted > batch)
      return r.fail(fmt::format("ODBC bind: the driver changed the row-array size from {} to {}", batch, granted));
    batch = granted;
  }
  r.batch = batch;
  if (!odbc_ok(SQLSetStmtAttrW(r.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &r.fetched, 0))) return bind_failed("SQLSetStmtAttr");
  // Set before the first SQLBindCol, so end() unbinds also when a later column fails.
  r.columns_bound = true;
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    // The length given is that of one cell; row k of the column then starts k * element_units(c)
    // units into the buffer, as fetch_odbc_batch assumes.
    rc = SQLBindCol(r.stmt, static_cast<SQLUSMALLINT>(c + 1), SQL_C_WCHAR, r.buffers[c].data(),
                    static_cast<SQLLEN>(r.element_units(c) * sizeof(char16_t)), r.indicators[c].data());
    if (!odbc_ok(rc)) return bind_failed("SQLBindCol");
  }
  return {};
}

Result<void> execute_odbc(OdbcReading& r, const std::string& sql, const std::vector<plan::Value>& binds,
                          std::uint64_t timeout_seconds) {
  BusyMark busy(r.busy);
  SQLHDBC dbc = r.conn.handle();
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!odbc_ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
    return r.fail(format_odbc_error("ODBC statement", odbc_failure_text("SQLAllocHandle", SQL_HANDLE_DBC, dbc)));
  {
    std::lock_guard lock(r.handle_mutex);
    r.stmt = stmt;
  }
  // A driver that refuses the time-out runs the query without one.
  if (timeout_seconds > 0)
    SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout_seconds)),
                    SQL_IS_UINTEGER);
  // Filled completely before the first bind, and kept until after SQLExecDirectW, because the
  // bound addresses point into these elements.
  std::vector<OdbcParameter> params;
  params.reserve(binds.size());
  for (const plan::Value& v : binds) params.push_back(odbc_parameter(v));
  std::u16string text = odbc_wide(sql);
  auto query_failed = [&r](std::string_view function) {
    return r.fail(format_odbc_error("ODBC query failed", r.failure(function)));
  };
  if (!odbc_ok(SQLFreeStmt(stmt, SQL_RESET_PARAMS))) return query_failed("SQLFreeStmt");
  // HY092 says the driver does not know the attribute; that is accepted because one parameter set
  // is the default anyway.
  if (!odbc_ok(SQLSetStmtAttrW(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0)) &&
      odbc_sqlstate(SQL_HANDLE_STMT, stmt) != "HY092")
    return query_failed("SQLSetStmtAttr");
  for (std::size_t i = 0; i < params.size(); ++i)
    if (!odbc_ok(bind_odbc_parameter(stmt, static_cast<std::uint16_t>(i + 1), params[i])))
      return query_failed("SQLBindParameter");
  SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  // SQL_NO_DATA is what an UPDATE or DELETE that touched no row returns, and so not a failure.
  if (!odbc_ok(rc) && rc != SQL_NO_DATA) return query_failed("SQLExecDirect");
  SQLSMALLINT count = 0;
  if (!odbc_ok(SQLNumResultCols(stmt, &count))) return query_failed("SQLNumResultCols");
  if (count == 0) {
    // No result set (an UPDATE, DDL, a call without rows): done, the connection stays good.
    r.end();
    return {};
  }
  return prepare_odbc_fetch(r);
}

// Looks for "truncat" in any case, which covers "truncation" and "truncated", to explain the
// buffer limit to the user. Either way the reading ends and its connection is discarded.
Result<void> odbc_fetch_error(OdbcReading& r, const std::string& text) {
  if (text::ascii_lower(text).find("truncat") != std::string::npos)
    return r.fail(fmt::format(
        "ODBC: a value is longer than the read buffer ({} characters for columns of undeclared size, e.g. CLOB/TEXT): {}",
        kOdbcUndeclaredChars, text));
  return r.fail(format_odbc_error("ODBC fetch", text));
}

// One SQLFetch: the rows it brought, converted, onto `ready`.
Result<void> fetch_odbc_batch(OdbcReading& r) {
  SQLRETURN rc = SQLFetch(r.stmt);
  // At the end of the rows the statement is freed and the connection returned at once, not when
  // the stream is dropped.
  if (rc == SQL_NO_DATA) {
    r.end();
    return {};
  }
  if (!odbc_ok(rc)) return odbc_fetch_error(r, r.failure("SQLFetch"));
  const std::size_t n = static_cast<std::size_t>(std::min(r.fetched, r.batch));
  // Truncation arrives as a warning, so the lengths are checked only then, and a cut value fails
  // the read instead of passing as whole. Room 24 means 96 bytes without the zero, so an indicator
  // of 98 is refused. SQL_NULL_DATA is negative and passes.
  if (rc == SQL_SUCCESS_WITH_INFO) {
    for (std::size_t c = 0; c < r.columns.size(); ++c) {
      const auto room_bytes = static_cast<SQLLEN>(4 * r.room[c]);
      for (std::size_t k = 0; k < n; ++k) {
        const SQLLEN ind = r.indicators[c][k];
        if (ind == SQL_NO_TOTAL)
          return odbc_fetch_error(r, fmt::format("column {}: string data, right truncation (size not indicated)",
                                                 r.columns[c].name));
        if (ind > room_bytes)
          return odbc_fetch_error(r, fmt::format("column {}: string data, right truncation ({} bytes indicated)",
                                                 r.columns[c].name, static_cast<long long>(ind)));
      }
    }
  }
  std::vector<plan::Row> rows;
  rows.reserve(n);
  for (std::size_t k = 0; k < n; ++k) rows.push_back(r.layout->empty_row());
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    const std::size_t element = r.element_units(c);
    const std::size_t max_units = 2 * r.room[c];
    const std::size_t at = r.layout->position[c];
    for (std::size_t k = 0; k < n; ++k) {
      const SQLLEN ind = r.indicators[c][k];
      if (ind == SQL_NULL_DATA) {
        rows[k].values[at] = plan::Value();
        continue;
      }
      std::size_t units = ind == SQL_NO_TOTAL ? max_units
                                               : std::min(static_cast<std::size_t>(std::max<SQLLEN>(ind, 0)) / 2,
                                                          max_units);
      std::string text = formats::decode_utf16_lossy(std::span<const char16_t>(&r.buffers[c][k * element], units));
      rows[k].values[at] = convert_odbc_text_value(r.columns[c], text);
    }
  }
  for (plan::Row& row : rows) r.ready.push_back(std::move(row));
  return {};
}

// Loops because a fetch may bring no rows without ending the result; an empty answer for a max
// above zero therefore means the end. With a batch of 1000 and a max of 300, steps return 300,
// 300, 300 and 100 rows before the next fetch.
Result<std::vector<plan::Row>> step_odbc(OdbcReading& r, std::size_t max) {
  BusyMark busy(r.busy);
  std::vector<plan::Row> out;
  while (r.ready.empty() && !r.finished) {
    auto fetched = fetch_odbc_batch(r);
    if (!fetched) return std::move(fetched).take_error();
  }
  while (!r.ready.empty() && out.size() < max) {
    out.push_back(std::move(r.ready.front()));
    r.ready.pop_front();
  }
  return out;
}

// A statement still running is cancelled on the blocking pool; the reading (statement and
// connection) is let go there too, by whichever job holds it last.
void cancel_odbc_reading(std::shared_ptr<OdbcReading> reading) {
  // Submitted instead of run here, because SQLCancel and the final disconnect can block the
  // calling thread.
  runtime::Runtime::current().blocking_pool().submit(runtime::BlockingJob([reading = std::move(reading)]() mutable {
    if (reading->busy) {
      // The jobs do not hold this mutex during SQLExecDirectW or SQLFetch, so the cancel can reach
      // a blocked call, while end() has to wait before freeing the handle.
      std::lock_guard lock(reading->handle_mutex);
      if (reading->stmt != SQL_NULL_HSTMT) SQLCancel(reading->stmt);
      // Interrupted half-way: the connection's state is not known any more.
      reading->conn.discard();
    }
    reading.reset();
  }));
}

class OdbcQueryStream final : public QueryStream {
 public:
  explicit OdbcQueryStream(std::shared_ptr<OdbcReading> reading) : reading_(std::move(reading)) {}
  // A finished reading has already given up its statement and connection; an unfinished one is
  // handed to the pool so that this destructor does not block.
  ~OdbcQueryStream() override {
    if (reading_ && !reading_->finished) cancel_odbc_reading(std::move(reading_));
  }

  asio::awaitable<Result<bool>> next_rows(std::vector<plan::Row>& out, std::size_t max) override {
    std::optional<Result<bool>> got;
    try {
      auto reading = next_rows_on_blocking_pool<OdbcReading, step_odbc>(reading_, &out, max);
      got.emplace(co_await std::move(reading));
    } catch (const runtime::TaskPanic& e) {
      co_return make_error(fmt::format("{}: {}", kReadTaskFailed, e.what()));
    }
    co_return std::move(*got);
  }

 private:
  std::shared_ptr<OdbcReading> reading_;
};

}  // namespace

// The time-out covers the statement only; waiting for a free connection has no limit.
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_odbc_query(std::shared_ptr<OdbcPool> pool, std::string sql,
                                                                       std::vector<plan::Value> binds,
                                                                       std::uint64_t timeout_seconds) {
  auto acquiring = acquire_odbc_connection(pool);
  Result<PooledOdbcConnection> conn = co_await std::move(acquiring);
  if (!conn) co_return std::move(conn).take_error();
  auto reading = std::make_shared<OdbcReading>();
  reading->conn = std::move(*conn);
  // Left while the statement runs (the node is stopped) or after its job crashed: the statement
  // is cancelled and the connection, in a state nobody knows, is not reused.
  struct CancelOnLeave {
    std::shared_ptr<OdbcReading> reading;
    ~CancelOnLeave() {
      if (!reading || reading->finished) return;
      reading->conn.discard();
      cancel_odbc_reading(std::move(reading));
    }
  } leave{reading};
  // The job takes its own reference and owns the SQL and the binds, so it stays valid if this
  // coroutine is destroyed while it runs.
  auto job = [reading, sql = std::move(sql), binds = std::move(binds), timeout_seconds] {
    return execute_odbc(*reading, sql, binds, timeout_seconds);
  };
  auto running = run_odbc_job<Result<void>>(std::move(job), kReadTaskFailed);
  Result<void> executed = co_await std::move(running);
  // Disarms the guard once the job has answered; otherwise returning from here would cancel a good
  // statement whose rows are still to be fetched.
  leave.reading.reset();
  if (!executed) co_return std::move(executed).take_error();
  co_return std::unique_ptr<QueryStream>(std::make_unique<OdbcQueryStream>(std::move(reading)));
}

}  // namespace velmora::db
