// Statements of the table writer on a SQLite connection. The records of one write run inside
// one transaction: a failed statement undoes only itself, and the rows before it are kept.
#include <map>
#include <utility>

#include <sqlite3.h>

#include "base/json.h"
#include "base/secrets.h"
#include "db/sql_write/table_writer.h"
#include "db/sql_write/write_values.h"

namespace velmora::db::sql_write {

namespace {

// Binds one JSON value to a parameter, counted from 1, and returns SQLite's result code for the
// caller to check. Booleans go in as 1 or 0, and arrays, objects and unmarked values as compact
// JSON text.
int bind_sqlite_value(sqlite3_stmt* st, int index, const json::Json& v) {
  if (v.is_null()) return sqlite3_bind_null(st, index);
  if (v.is_boolean()) return sqlite3_bind_int64(st, index, v.get<bool>() ? 1 : 0);
  // This test must stand before the integer branch, because SQLite integers are signed 64-bit.
  // 18446744073709551615 is bound as the double 1.8446744073709552e19, losing its last digits but
  // not turning negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return sqlite3_bind_double(st, index, static_cast<double>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return sqlite3_bind_int64(st, index, v.get<std::int64_t>());
  if (v.is_number_float()) return sqlite3_bind_double(st, index, v.get<double>());
  // Texts of the value itself are read in place: the values outlive the statement's step, and
  // the next use of the statement binds afresh.
  const std::string* text = nullptr;
  if (v.is_string())
    text = v.get_ptr<const std::string*>();
  else if (!(text = marker_text(v, kDecimalMarker)) && !(text = marker_text(v, kJsonMarker))) {
    const std::string owned = json::to_compact(v);
    // The compacted text dies at the end of this block, so SQLite has to take its own copy.
    return sqlite3_bind_text64(st, index, owned.data(), owned.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return sqlite3_bind_text64(st, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Runs statements on a borrowed connection, which must outlive the session because the destructor
// still finalizes the cached statements on it.
class SqliteSession final : public StatementSession {
 public:
  explicit SqliteSession(SqliteClientConnection& c) : c_(c) {}
  ~SqliteSession() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  }
  SqlStyle style() const override { return SqlStyle::sqlite; }
  std::size_t max_parameters() const override { return 32766; }

  Result<void> execute_plain(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(c_.conn, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied into our own string before SQLite's buffer is freed. Freeing a null
      // pointer does nothing.
      std::string text = secrets::mask_secrets(err ? err : sqlite3_errmsg(c_.conn));
      sqlite3_free(err);
      return make_error(std::move(text));
    }
    return {};
  }

  // Steps the statement to its end. An empty key is still a success: no key was wanted, no row
  // changed, or the rowid was not positive.
  Result<std::optional<json::Json>> execute(const std::string& sql, const std::vector<json::Json>& params,
                                            bool want_key) override {
    auto bound = bind_statement(sql, params);
    if (!bound) return std::move(bound).take_error();
    sqlite3_stmt* st = *bound;
    int rc;
    // Rows the statement may return are passed over, since it is finished only at SQLITE_DONE.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // The message belongs to the connection's latest call, so it is read before the reset.
      Error e = error();
      sqlite3_reset(st);
      return e;
    }
    sqlite3_reset(st);
    std::optional<json::Json> key;
    // Read on this connection right after the step: the rowid of this very insert.
    if (want_key && sqlite3_changes(c_.conn) > 0)
      if (const sqlite3_int64 id = sqlite3_last_insert_rowid(c_.conn); id > 0) key = json::Json(static_cast<std::int64_t>(id));
    return key;
  }

  // Takes the first column of the first row. No row gives an empty optional, while a row with a
  // value other than integer or text gives a default JSON value, so the two cases stay apart.
  Result<std::optional<json::Json>> query_first_value(const std::string& sql,
                                                      const std::vector<json::Json>& params) override {
    auto bound = bind_statement(sql, params);
    if (!bound) return std::move(bound).take_error();
    sqlite3_stmt* st = *bound;
    const int rc = sqlite3_step(st);
    std::optional<json::Json> value;
    if (rc == SQLITE_ROW) {
      // By the storage class of the value, whatever the column declares.
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: value = json::Json(static_cast<std::int64_t>(sqlite3_column_int64(st, 0))); break;
        case SQLITE_TEXT: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
          // The length comes from SQLite, asked after the text call, so a text with a zero byte
          // inside keeps its tail.
          value = json::Json(std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
          break;
        }
        default: value = json::Json(); break;
      }
    } else if (rc != SQLITE_DONE) {
      Error e = error();
      sqlite3_reset(st);
      return e;
    }
    // After a single step the query may still have rows to give; the reset ends it so that it does
    // not keep a read open.
    sqlite3_reset(st);
    return value;
  }

  // BEGIN is sent only in autocommit mode. A transaction that was already open belongs to someone
  // else, and end_records then leaves it alone.
  void begin_records() override { in_tx_ = sqlite3_get_autocommit(c_.conn) && execute_plain("BEGIN").ok(); }
  Result<void> end_records() override {
    // The flag is cleared as it is read, so a second call returns without another COMMIT.
    const bool open = std::exchange(in_tx_, false) && !sqlite3_get_autocommit(c_.conn);
    if (!open) return {};
    Result<void> committed = execute_plain("COMMIT");
    // A failed COMMIT can leave the transaction open. The rollback's own result is dropped so that
    // the caller gets the COMMIT error.
    if (!committed) (void)execute_plain("ROLLBACK");
    return committed;
  }

 private:
  // The statement prepared (or taken from the cache), reset and its values bound.
  Result<sqlite3_stmt*> bind_statement(const std::string& sql, const std::vector<json::Json>& params) {
    auto prepared = prepare(sql);
    if (!prepared) return std::move(prepared).take_error();
    sqlite3_stmt* st = *prepared;
    // SQLite refuses to bind to a statement that is still running, and the old bindings may point
    // into texts of an earlier call.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // Without this check a parameter left unbound would silently be read as NULL.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(st)) != params.size())
      return make_error("the statement's parameters do not match the values given");
    for (std::size_t i = 0; i < params.size(); ++i)
      if (bind_sqlite_value(st, static_cast<int>(i) + 1, params[i]) != SQLITE_OK) return error();
    return st;
  }

  // The cache keeps ownership: callers must not finalize the result, nor hold it across another
  // call of prepare, which may empty the cache.
  Result<sqlite3_stmt*> prepare(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    // With 16 texts held, a further new one finalizes them all and starts the cache again with
    // itself alone.
    if (cache_.size() >= 16) {
      for (auto& [text, st] : cache_) sqlite3_finalize(st);
      cache_.clear();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c_.conn, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return error();
    }
    cache_.emplace(sql, st);
    return st;
  }
  Error error() const { return make_error(secrets::mask_secrets(sqlite3_errmsg(c_.conn))); }

  SqliteClientConnection& c_;
  std::map<std::string, sqlite3_stmt*> cache_;
  // True only while a transaction begun by this session awaits end_records.
  bool in_tx_ = false;
};

}  // namespace

std::unique_ptr<StatementSession> make_sqlite_session(SqliteClientConnection& conn) {
  return std::make_unique<SqliteSession>(conn);
}

}  // namespace velmora::db::sql_write
