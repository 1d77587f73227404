// Statements of the table writer on a MySQL/MariaDB connection: prepared statements with
// typed binds, cached by text for the life of one write.
#include <cstring>
#include <map>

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

struct MysqlSlot {
  long long i = 0;
  double d = 0;
  signed char tiny = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
};

// Text values point into `v`, which must outlive the execution; only texts made here are held
// in the slot.
void bind_mysql_value(MYSQL_BIND& b, MysqlSlot& s, const json::Json& v) {
  std::memset(&b, 0, sizeof b);
  auto as_text = [&](const std::string& text, enum_field_types type) {
    s.length = static_cast<unsigned long>(text.size());
    b.buffer_type = type;
    b.buffer = const_cast<char*>(text.data());
    b.buffer_length = s.length;
    b.length = &s.length;
  };
  if (v.is_null()) {
    b.buffer_type = MYSQL_TYPE_NULL;
  } else if (v.is_boolean()) {
    s.tiny = v.get<bool>() ? 1 : 0;
    b.buffer_type = MYSQL_TYPE_TINY;
    b.buffer = &s.tiny;
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    s.d = static_cast<double>(v.get<std::uint64_t>());
    b.buffer_type = MYSQL_TYPE_DOUBLE;
    b.buffer = &s.d;
  } else if (v.is_number_integer()) {
    s.i = v.get<std::int64_t>();
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &s.i;
  } else if (v.is_number_float()) {
    s.d = v.get<double>();
    b.buffer_type = MYSQL_TYPE_DOUBLE;
    b.buffer = &s.d;
  } else if (v.is_string()) {
    const std::string& str = v.get_ref<const std::string&>();
    if (auto dt = match_date_time(str)) {
      s.time.year = static_cast<unsigned>(dt->year);
      s.time.month = static_cast<unsigned>(dt->month);
      s.time.day = static_cast<unsigned>(dt->day);
      s.time.hour = static_cast<unsigned>(dt->hour);
      s.time.minute = static_cast<unsigned>(dt->minute);
      s.time.second = static_cast<unsigned>(dt->second);
      s.time.second_part = static_cast<unsigned long>(dt->nanos / 1000);
      s.time.time_type = dt->has_time ? MYSQL_TIMESTAMP_DATETIME : MYSQL_TIMESTAMP_DATE;
      b.buffer_type = dt->has_time ? MYSQL_TYPE_DATETIME : MYSQL_TYPE_DATE;
      b.buffer = &s.time;
      b.buffer_length = sizeof s.time;
    } else {
      as_text(str, MYSQL_TYPE_STRING);
    }
  } else if (const std::string* d = marker_text(v, kDecimalMarker)) {
    as_text(*d, parses_as_decimal(*d) ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING);
  } else if (const std::string* j = marker_text(v, kJsonMarker)) {
    as_text(*j, MYSQL_TYPE_STRING);
  } else {
    s.text = json::to_compact(v);
    as_text(s.text, MYSQL_TYPE_STRING);
  }
}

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

  bool broken() const override {
    const unsigned e = mysql_errno(c_.conn);
    return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST;
  }

 private:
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
};

}  // namespace

std::unique_ptr<StatementSession> make_mysql_session(MysqlClientConnection& conn) {
  return std::make_unique<MysqlSession>(conn);
}

}  // namespace velmora::db::sql_write
