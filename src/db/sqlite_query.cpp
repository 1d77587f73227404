/*
 * Runs one SQLite query and hands out its rows in batches, keeping the blocking SQLite calls on
 * the blocking pool. start_sqlite_query leases a connection, prepares and binds the statement in a
 * pool job, and then returns a stream whose next_rows steps the statement further. The lease, the
 * statement and the progress sit in one SqliteReading, shared by pointer between the stream and
 * its jobs, so the last holder to let go releases them.
 */
#include <atomic>
#include <utility>

#include <sqlite3.h>

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/blocking_reading.h"
#include "db/query_stream.h"
#include "db/value_decoding.h"
#include "runtime/blocking_pool.h"

namespace velmora::db {

namespace {

// What a reading job on the blocking pool shares with the stream: the job may outlive a
// stream that stopped waiting for it.
struct SqliteReading {
  // Released after the destructor body has run, so the statement is finalized while the connection
  // is still held.
  SqlitePool::Lease lease;
  sqlite3_stmt* stmt = nullptr;
  std::optional<ResultLayout> layout;
  // An error met after rows of the same batch: reported by the next call, once they are out.
  std::optional<std::string> pending_error;
  // Atomic because a job sets it on a pool thread while the stream's destructor may read it on
  // another.
  std::atomic<bool> finished{false};
  ~SqliteReading() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

// sqlite3_errmsg describes the latest failure on the connection, so call this before anything else
// uses db.
std::string sqlite_error_text(sqlite3* db) { return secrets::mask_secrets(sqlite3_errmsg(db)); }

// By storage class; a BLOB keeps its bytes (as text, or hex when they are no text).
plan::Value sqlite_column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return plan::Value::integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return plan::Value::floating(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length is asked for after sqlite3_column_text, since that call may convert the value
      // and change its byte count. Valid UTF-8 containing a NUL stays a string here, whereas the
      // same bytes in a BLOB become hex.
      std::string_view t(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      if (text::is_valid_utf8(t)) return plan::Value::string(std::string(t));
      return bytes_to_text(t);
    }
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      // SQLite returns a null pointer for a zero-length BLOB, hence the fallback to "".
      return bytes_to_text(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    default: return plan::Value();
  }
}

int bind_sqlite_value(sqlite3_stmt* stmt, int at, const plan::Value& v) {
  switch (v.kind()) {
    case plan::ValueKind::Null: return sqlite3_bind_null(stmt, at);
    case plan::ValueKind::Bool: return sqlite3_bind_int64(stmt, at, v.as_bool() ? 1 : 0);
    case plan::ValueKind::Int: return sqlite3_bind_int64(stmt, at, v.as_int());
    case plan::ValueKind::Float: return sqlite3_bind_double(stmt, at, v.as_float());
    default: {
      std::string t = v.kind() == plan::ValueKind::Json ? json::to_compact(v.as_json()) : plan::value_to_text(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because t is gone once this
      // function returns.
      return sqlite3_bind_text64(stmt, at, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

// Leaves the statement in r even when a bind fails; the destructor of r finalizes it.
Result<void> prepare_sqlite(SqliteReading& r, const std::string& sql, const std::vector<plan::Value>& binds) {
  sqlite3* db = r.lease->conn;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &r.stmt, nullptr) != SQLITE_OK)
    return make_error(sqlite_error_text(db));
  // SQLite numbers parameters from 1, so binds[0] goes to parameter 1.
  for (std::size_t i = 0; i < binds.size(); ++i)
    if (bind_sqlite_value(r.stmt, static_cast<int>(i + 1), binds[i]) != SQLITE_OK) return make_error(sqlite_error_text(db));
  return {};
}

// Steps up to `max` rows.
Result<std::vector<plan::Row>> step_sqlite(SqliteReading& r, std::size_t max) {
  std::vector<plan::Row> rows;
  // Stepping a statement that is done would start it over and repeat its rows. stmt is null when
  // the SQL held nothing but blanks or comments; that gives an empty result.
  if (r.finished || !r.stmt) return rows;
  const int n = sqlite3_column_count(r.stmt);
  while (rows.size() < max) {
    int rc = sqlite3_step(r.stmt);
    if (rc == SQLITE_DONE) {
      r.finished = true;
      break;
    }
    if (rc != SQLITE_ROW) {
      r.finished = true;
      std::string error = sqlite_error_text(r.lease->conn);
      // With no rows in this batch the error can be returned at once; otherwise it waits, so that
      // the rows already read are not lost.
      if (rows.empty()) return make_error(std::move(error));
      r.pending_error = std::move(error);
      break;
    }
    // Built on the first row and kept for later batches, so a result without rows has no layout.
    if (!r.layout) {
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(r.stmt, i));
      r.layout = ResultLayout::of(names);
    }
    plan::Row row = r.layout->empty_row();
    // Columns are written from left to right, so for the names a, b, a the third value replaces
    // the first.
    for (int i = 0; i < n; ++i) row.values[r.layout->position[i]] = sqlite_column_value(r.stmt, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

class SqliteQueryStream final : public QueryStream {
 public:
  explicit SqliteQueryStream(std::shared_ptr<SqliteReading> reading) : reading_(std::move(reading)) {}
  ~SqliteQueryStream() override {
    // A job still stepping stops at once; the reading is released when it returns.
    if (!reading_->finished && reading_->lease.get()) sqlite3_interrupt(reading_->lease->conn);
  }

  asio::awaitable<Result<bool>> next_rows(std::vector<plan::Row>& out, std::size_t max) override {
    return next_rows_on_blocking_pool<SqliteReading, step_sqlite>(reading_, &out, max);
  }

 private:
  std::shared_ptr<SqliteReading> reading_;
};

}  // namespace

// The arguments are taken by value because the coroutine suspends, and references could dangle by
// the time it resumes.
asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_sqlite_query(std::shared_ptr<SqlitePool> pool, std::string sql,
                                                                         std::vector<plan::Value> binds) {
  auto acquiring = pool->acquire();
  Result<SqlitePool::Lease> lease = co_await std::move(acquiring);
  if (!lease) co_return std::move(lease).take_error();
  auto reading = std::make_shared<SqliteReading>();
  reading->lease = std::move(*lease);
  // The job holds its own share of the reading, so the statement and connection outlast a caller
  // that stops waiting.
  auto job = [reading, sql = std::move(sql), binds = std::move(binds)] { return prepare_sqlite(*reading, sql, binds); };
  auto running = runtime::run_blocking(std::move(job));
  Result<void> prepared = co_await std::move(running);
  if (!prepared) co_return std::move(prepared).take_error();
  co_return std::unique_ptr<QueryStream>(std::make_unique<SqliteQueryStream>(std::move(reading)));
}

}  // namespace velmora::db
