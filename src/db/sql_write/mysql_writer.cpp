// Statements of the table writer on a MySQL/MariaDB connection: prepared statements with
// typed binds, cached by text for the life of one write.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/sql_write/table_writer.h"
#include "db/sql_write/write_values.h"

namespace velmora::db::sql_write {

namespace {

// One parameter as the connector takes it: its type and the value in the member that type
// reads. Texts point into the JSON value, which must outlive the execution; only texts made
// here (compact JSON) are held in `owned`.
struct MysqlParam {
  enum_field_types type = MYSQL_TYPE_NULL;
  long long i = 0;
  double d = 0;
  signed char tiny = 0;
  MYSQL_TIME time{};
  const std::string* text = nullptr;
  std::string owned;
};

void read_mysql_param(MysqlParam& p, const json::Json& v) {
  p.text = nullptr;
  if (v.is_null()) {
    p.type = MYSQL_TYPE_NULL;
  } else if (v.is_boolean()) {
    p.tiny = v.get<bool>() ? 1 : 0;
    p.type = MYSQL_TYPE_TINY;
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    p.d = static_cast<double>(v.get<std::uint64_t>());
    p.type = MYSQL_TYPE_DOUBLE;
  } else if (v.is_number_integer()) {
    p.i = v.get<std::int64_t>();
    p.type = MYSQL_TYPE_LONGLONG;
  } else if (v.is_number_float()) {
    p.d = v.get<double>();
    p.type = MYSQL_TYPE_DOUBLE;
  } else if (v.is_string()) {
    const std::string& str = v.get_ref<const std::string&>();
    if (auto dt = match_date_time(str)) {
      p.time = MYSQL_TIME{};
      p.time.year = static_cast<unsigned>(dt->year);
      p.time.month = static_cast<unsigned>(dt->month);
      p.time.day = static_cast<unsigned>(dt->day);
      p.time.hour = static_cast<unsigned>(dt->hour);
      p.time.minute = static_cast<unsigned>(dt->minute);
      p.time.second = static_cast<unsigned>(dt->second);
      p.time.second_part = static_cast<unsigned long>(dt->nanos / 1000);
      p.time.time_type = dt->has_time ? MYSQL_TIMESTAMP_DATETIME : MYSQL_TIMESTAMP_DATE;
      p.type = dt->has_time ? MYSQL_TYPE_DATETIME : MYSQL_TYPE_DATE;
    } else {
      p.text = &str;
      p.type = MYSQL_TYPE_STRING;
    }
  } else if (const std::string* d = marker_text(v, kDecimalMarker)) {
    p.text = d;
    p.type = parses_as_decimal(*d) ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
  } else if (const std::string* j = marker_text(v, kJsonMarker)) {
    p.text = j;
    p.type = MYSQL_TYPE_STRING;
  } else {
    p.owned = json::to_compact(v);
    p.text = &p.owned;
    p.type = MYSQL_TYPE_STRING;
  }
}

struct MysqlSlot {
  MysqlParam p;
  unsigned long length = 0;
};

void bind_mysql_value(MYSQL_BIND& b, MysqlSlot& s, const json::Json& v) {
  std::memset(&b, 0, sizeof b);
  read_mysql_param(s.p, v);
  b.buffer_type = s.p.type;
  switch (s.p.type) {
    case MYSQL_TYPE_NULL: break;
    case MYSQL_TYPE_TINY: b.buffer = &s.p.tiny; break;
    case MYSQL_TYPE_LONGLONG: b.buffer = &s.p.i; break;
    case MYSQL_TYPE_DOUBLE: b.buffer = &s.p.d; break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATE:
      b.buffer = &s.p.time;
      b.buffer_length = sizeof s.p.time;
      break;
    default:
      s.length = static_cast<unsigned long>(s.p.text->size());
      b.buffer = const_cast<char*>(s.p.text->data());
      b.buffer_length = s.length;
      b.length = &s.length;
      break;
  }
}

// The values of one column for an array execution: one type for every row, NULLs marked by
// indicator, each row's value at its index in the array that type reads (the connector reads
// texts and times through arrays of pointers). Kept by the session, so that their memory
// serves the next execution; a group read ahead of its write (MysqlPreparedValues) has its own.
struct BulkColumn {
  enum_field_types type = MYSQL_TYPE_NULL;
  std::vector<char> indicators;
  std::vector<long long> integers;
  std::vector<double> doubles;
  std::vector<signed char> tinies;
  std::vector<MYSQL_TIME> times;
  std::vector<const void*> pointers;
  std::vector<unsigned long> lengths;
  std::vector<std::string> owned;

  void start(std::size_t rows) {
    type = MYSQL_TYPE_NULL;
    indicators.assign(rows, STMT_INDICATOR_NULL);
    owned.clear();
  }
  // The column takes its type from its first value that is not NULL.
  void set_type(enum_field_types t, std::size_t rows) {
    type = t;
    switch (t) {
      case MYSQL_TYPE_LONGLONG: integers.resize(rows); break;
      case MYSQL_TYPE_DOUBLE: doubles.resize(rows); break;
      case MYSQL_TYPE_TINY: tinies.resize(rows); break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATE:
        times.resize(rows);
        pointers.assign(rows, nullptr);
        break;
      default:
        pointers.assign(rows, nullptr);
        lengths.assign(rows, 0);
        break;
    }
  }
  // False when the value's type differs from the column's.
  bool put(std::size_t row, MysqlParam& p, std::size_t rows) {
    if (p.type == MYSQL_TYPE_NULL) return true;
    if (type == MYSQL_TYPE_NULL) set_type(p.type, rows);
    if (p.type != type) return false;
    indicators[row] = STMT_INDICATOR_NONE;
    switch (type) {
      case MYSQL_TYPE_LONGLONG: integers[row] = p.i; break;
      case MYSQL_TYPE_DOUBLE: doubles[row] = p.d; break;
      case MYSQL_TYPE_TINY: tinies[row] = p.tiny; break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATE:
        times[row] = p.time;
        pointers[row] = &times[row];
        break;
      default:
        if (p.text == &p.owned) {
          if (owned.empty()) owned.resize(rows);
          owned[row] = std::move(p.owned);
          p.text = &owned[row];
        }
        pointers[row] = p.text->data();
        lengths[row] = static_cast<unsigned long>(p.text->size());
        break;
    }
    return true;
  }
  void bind(MYSQL_BIND& b) {
    std::memset(&b, 0, sizeof b);
    b.u.indicator = indicators.data();
    switch (type) {
      case MYSQL_TYPE_NULL:
        // Every row NULL: the indicators say so, whatever the type.
        b.buffer_type = MYSQL_TYPE_STRING;
        pointers.assign(indicators.size(), nullptr);
        lengths.assign(indicators.size(), 0);
        b.buffer = pointers.data();
        b.length = lengths.data();
        break;
      case MYSQL_TYPE_LONGLONG: b.buffer_type = type; b.buffer = integers.data(); break;
      case MYSQL_TYPE_DOUBLE: b.buffer_type = type; b.buffer = doubles.data(); break;
      case MYSQL_TYPE_TINY: b.buffer_type = type; b.buffer = tinies.data(); break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATE: b.buffer_type = type; b.buffer = pointers.data(); break;
      default:
        b.buffer_type = type;
        b.buffer = pointers.data();
        b.length = lengths.data();
        break;
    }
  }
};

// Above this many bytes of values a bulk goes by statements instead, which the server reads in
// smaller packets.
constexpr std::size_t kBulkBytes = std::size_t{4} << 20;

// Reads `rows` rows of `out.size()` values each, `value(r, c)` giving each, into the columns;
// false when they cannot go together (types differ within a column, too many bytes).
template <class ValueAt>
bool fill_bulk_columns(std::vector<BulkColumn>& out, MysqlParam& param, std::size_t rows, ValueAt value) {
  for (BulkColumn& col : out) col.start(rows);
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < out.size(); ++c) {
      read_mysql_param(param, value(r, c));
      if (param.text) bytes += param.text->size();
      if (!out[c].put(r, param, rows)) return false;
    }
    if (bytes > kBulkBytes) return false;
  }
  return true;
}

struct MysqlPreparedValues final : PreparedValues {
  std::vector<BulkColumn> columns;
  std::size_t rows = 0;
};

class MysqlSession final : public StatementSession {
 public:
  explicit MysqlSession(MysqlClientConnection& c) : c_(c) {}
  ~MysqlSession() override {
    for (auto& [sql, st] : cache_) mysql_stmt_close(st);
  }
  SqlStyle style() const override { return SqlStyle::mysql; }
  std::size_t max_parameters() const override { return 65535; }

  Result<void> execute_plain(const std::string& sql) override {
    if (mysql_real_query(c_.conn, sql.data(), sql.size()) != 0) return error_of_connection();
    // Every result the statement gives is read and let go, so the connection is free again.
    do {
      if (MYSQL_RES* res = mysql_store_result(c_.conn)) mysql_free_result(res);
    } while (mysql_next_result(c_.conn) == 0);
    if (mysql_errno(c_.conn) != 0) return error_of_connection();
    return {};
  }

  Result<std::optional<json::Json>> execute(const std::string& sql, const std::vector<json::Json>& params,
                                            bool want_key) override {
    auto executed = execute_bound(sql, params);
    if (!executed) return std::move(executed).take_error();
    MYSQL_STMT* st = *executed;
    mysql_stmt_free_result(st);
    std::optional<json::Json> key;
    // Only the id of this execution: an id generated earlier on the connection is no key of this row.
    if (want_key)
      if (const my_ulonglong id = mysql_stmt_insert_id(st); id != 0) key = json::Json(static_cast<std::uint64_t>(id));
    return key;
  }

  Result<std::optional<json::Json>> query_first_value(const std::string& sql,
                                                      const std::vector<json::Json>& params) override {
    auto executed = execute_bound(sql, params);
    if (!executed) return std::move(executed).take_error();
    MYSQL_STMT* st = *executed;
    Result<std::optional<json::Json>> out = first_value_of(st);
    mysql_stmt_free_result(st);
    return out;
  }

  // Only InnoDB rolls back a failed statement here; any other engine, or a table whose engine
  // cannot be read, is written one row per statement.
  bool failed_statements_write_nothing(std::string_view qualified_table) override {
    const std::string key(qualified_table);
    if (auto it = engines_.find(key); it != engines_.end()) return it->second;
    const bool transactional = table_is_transactional(qualified_table);
    engines_.emplace(key, transactional);
    return transactional;
  }

  // Plain inserts into a table that undoes a failed statement go as one execution of the
  // one-row INSERT over arrays of values (the server's bulk execution): one packet, no long
  // statement text, and a failure leaves none of the rows, as a multi-row statement would.
  // Rows whose values differ in type within a column go by statement.
  BulkOutcome bulk_insert(const std::string& target, const std::vector<std::string>& columns,
                          const std::vector<RowPairs>& rows) override {
    if (rows.empty() || columns.empty() || !server_takes_bulk()) return BulkOutcome::not_applicable;
    if (!failed_statements_write_nothing(unquoted(target))) return BulkOutcome::not_applicable;
    for (const RowPairs& row : rows)
      if (row.size() != columns.size()) return BulkOutcome::not_applicable;
    bulk_.resize(columns.size());
    if (!fill_bulk_columns(bulk_, param_, rows.size(),
                           [&rows](std::size_t r, std::size_t c) -> const json::Json& { return rows[r][c].second; }))
      return BulkOutcome::not_applicable;
    return execute_bulk(target, columns, bulk_, rows.size());
  }

  BulkOutcome bulk_insert_prepared(const std::string& target, PreparedGroup& group) override {
    auto* prepared = dynamic_cast<MysqlPreparedValues*>(group.values.get());
    if (!prepared || prepared->rows == 0 || group.columns.empty() || !server_takes_bulk())
      return BulkOutcome::not_applicable;
    if (!failed_statements_write_nothing(unquoted(target))) return BulkOutcome::not_applicable;
    return execute_bulk(target, group.columns, prepared->columns, prepared->rows);
  }

  bool broken() const override {
    const unsigned e = mysql_errno(c_.conn);
    return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST;
  }

 private:
  static std::string unquoted(const std::string& target) {
    std::string qualified;
    for (char ch : target)
      if (ch != '`') qualified += ch;
    return qualified;
  }

  // The one-row INSERT executed once over the columns' arrays of `n` rows.
  BulkOutcome execute_bulk(const std::string& target, const std::vector<std::string>& columns,
                           std::vector<BulkColumn>& bulk, std::size_t n) {
    std::string sql = "INSERT INTO " + target + " (";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) sql += ", ";
      sql += columns[c];
    }
    sql += ") VALUES (";
    for (std::size_t c = 0; c < columns.size(); ++c) sql += c > 0 ? ", ?" : "?";
    sql += ')';
    auto prepared = prepare(sql);
    if (!prepared) return BulkOutcome::failed;
    MYSQL_STMT* st = *prepared;
    if (mysql_stmt_param_count(st) != columns.size()) return BulkOutcome::not_applicable;
    binds_.resize(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) bulk[c].bind(binds_[c]);
    unsigned int size = static_cast<unsigned int>(n);
    bool ok = mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size) == 0 && mysql_stmt_bind_param(st, binds_.data()) == 0 &&
              mysql_stmt_execute(st) == 0;
    // The statement serves single rows again, as the cache hands it out for them too.
    size = 0;
    (void)mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size);
    return ok ? BulkOutcome::written : BulkOutcome::failed;
  }

  // Servers without bulk execution get it emulated by the connector one row per round trip,
  // with the rows before a failing one kept.
  bool server_takes_bulk() {
    if (!takes_bulk_) {
      unsigned long extended = 0;
      takes_bulk_ = mariadb_get_infov(c_.conn, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) == 0 &&
                    (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
    }
    return *takes_bulk_;
  }

  // The table's engine, asked once per table for the writes of one turn.
  bool table_is_transactional(std::string_view qualified_table) {
    const std::size_t dot = qualified_table.find('.');
    const std::string schema = dot == std::string_view::npos ? std::string() : std::string(qualified_table.substr(0, dot));
    const std::string table(dot == std::string_view::npos ? qualified_table : qualified_table.substr(dot + 1));
    const std::string sql = fmt::format(
        "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
        schema.empty() ? std::string("DATABASE()") : quoted_literal(schema), quoted_literal(table));
    if (mysql_real_query(c_.conn, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(c_.conn);
    if (!res) return false;
    bool transactional = false;
    if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) transactional = text::iequals_ascii(row[0], "InnoDB");
    mysql_free_result(res);
    return transactional;
  }

  // The statement prepared (or taken from the cache), its values bound and executed.
  Result<MYSQL_STMT*> execute_bound(const std::string& sql, const std::vector<json::Json>& params) {
    auto prepared = prepare(sql);
    if (!prepared) return std::move(prepared).take_error();
    MYSQL_STMT* st = *prepared;
    if (mysql_stmt_param_count(st) != params.size())
      return make_error(fmt::format("the statement takes {} parameters, {} given", mysql_stmt_param_count(st),
                                    params.size()));
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<MysqlSlot> slots(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) bind_mysql_value(binds[i], slots[i], params[i]);
    if (!params.empty() && mysql_stmt_bind_param(st, binds.data())) return error_of(st);
    if (mysql_stmt_execute(st) != 0) return error_of(st);
    return st;
  }

  // The first column of the first row: integer types as a 64-bit integer, character types as
  // text, anything else (binary strings included) as null.
  static Result<std::optional<json::Json>> first_value_of(MYSQL_STMT* st) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) return make_error("the statement returns no rows");
    const MYSQL_FIELD* field = mysql_num_fields(meta) > 0 ? mysql_fetch_field_direct(meta, 0) : nullptr;
    const enum_field_types type = field ? field->type : MYSQL_TYPE_NULL;
    const bool is_unsigned = field && (field->flags & UNSIGNED_FLAG) != 0;
    const bool binary = field && field->charsetnr == 63;
    mysql_free_result(meta);
    if (!field) return make_error("the statement returns no columns");
    if (mysql_stmt_store_result(st) != 0) return error_of(st);
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof b);
    unsigned long long integer = 0;
    std::string text(64, '\0');
    unsigned long length = 0;
    my_bool is_null = 0;
    bool as_integer = false, as_text = false;
    switch (type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG: as_integer = true; break;
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB: as_text = !binary; break;
      default: break;
    }
    b.is_null = &is_null;
    b.length = &length;
    if (as_integer) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &integer;
      b.is_unsigned = is_unsigned;
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = text.data();
      b.buffer_length = static_cast<unsigned long>(text.size());
    }
    if (mysql_stmt_bind_result(st, &b) != 0) return error_of(st);
    const int fetched = mysql_stmt_fetch(st);
    if (fetched == MYSQL_NO_DATA) return std::optional<json::Json>();
    if (fetched == 1) return error_of(st);
    if (is_null || (!as_integer && !as_text)) return std::optional<json::Json>(json::Json());
    if (as_integer)
      return std::optional<json::Json>(is_unsigned ? json::Json(static_cast<std::uint64_t>(integer))
                                                   : json::Json(static_cast<std::int64_t>(integer)));
    if (length > text.size()) {
      // Longer than the first buffer: read the column again in full.
      text.assign(length, '\0');
      b.buffer = text.data();
      b.buffer_length = length;
      if (mysql_stmt_fetch_column(st, &b, 0, 0) != 0) return error_of(st);
    }
    text.resize(length);
    return std::optional<json::Json>(json::Json(std::move(text)));
  }

  Result<MYSQL_STMT*> prepare(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    if (cache_.size() >= 16) {
      for (auto& [text, st] : cache_) mysql_stmt_close(st);
      cache_.clear();
    }
    MYSQL_STMT* st = mysql_stmt_init(c_.conn);
    if (!st) return error_of_connection();
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Result<MYSQL_STMT*> err = error_of(st);
      mysql_stmt_close(st);
      return err;
    }
    cache_.emplace(sql, st);
    return st;
  }
  std::string quoted_literal(const std::string& value) const {
    std::string out(value.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(c_.conn, out.data(), value.data(), static_cast<unsigned long>(value.size())));
    return "'" + out + "'";
  }
  static Error error_of(MYSQL_STMT* st) { return make_error(secrets::mask_secrets(mysql_stmt_error(st))); }
  Error error_of_connection() const { return make_error(secrets::mask_secrets(mysql_error(c_.conn))); }

  MysqlClientConnection& c_;
  std::map<std::string, MYSQL_STMT*> cache_;
  std::map<std::string, bool> engines_;
  std::optional<bool> takes_bulk_;
  std::vector<BulkColumn> bulk_;
  std::vector<MYSQL_BIND> binds_;
  MysqlParam param_;
};

}  // namespace

std::unique_ptr<StatementSession> make_mysql_session(MysqlClientConnection& conn) {
  return std::make_unique<MysqlSession>(conn);
}

std::unique_ptr<PreparedValues> prepare_mysql_values(const std::vector<const json::Json*>& values, std::size_t columns) {
  if (columns == 0 || values.size() % columns != 0) return nullptr;
  auto prepared = std::make_unique<MysqlPreparedValues>();
  prepared->rows = values.size() / columns;
  prepared->columns.resize(columns);
  MysqlParam param;
  if (!fill_bulk_columns(prepared->columns, param, prepared->rows,
                         [&values, columns](std::size_t r, std::size_t c) -> const json::Json& {
                           return *values[r * columns + c];
                         }))
    return nullptr;
  return prepared;
}

}  // namespace velmora::db::sql_write
