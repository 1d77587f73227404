/*
 * Runs one SQL statement with bound parameters on a leased MySQL connection and hands its rows out
 * in batches. start_mysql_query waits for a lease, has prepare_mysql execute the statement in a
 * blocking job, and wraps the reading in a stream whose next_rows goes through fetch_mysql.
 * Statement, fetch buffers and column layout sit in one MysqlReading that jobs and stream share,
 * so it lives until the last of them lets go. Its finished flag decides what becomes of the
 * connection: a stream dropped while the flag is false shuts the socket and has the connection
 * discarded.
 */
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <utility>

#include <mariadb/mysql.h>

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/mysql_decoding.h"
#include "db/blocking_reading.h"
#include "db/query_stream.h"
#include "db/value_decoding.h"
#include "runtime/blocking_pool.h"

namespace velmora::db {

namespace {

// One column's fetch buffers.
struct MysqlSlot {
  MysqlColumnInfo info;
  enum class As { integer, floating, single, time, bytes } as = As::bytes;
  long long integer = 0;
  double floating = 0;
  float single = 0;
  MYSQL_TIME time{};
  // Grown by fetch_mysql when a value is longer and not shrunk afterwards, so later rows of that
  // size fit at once.
  std::string buffer = std::string(256, '\0');
  // Set by the client library to the full length of the value, which can exceed the buffer.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// slots and binds run in parallel, and each bind holds raw addresses inside its slot, so slots
// must not be resized once bound. The destructor body runs before the members are destroyed, so
// the statement is closed while the lease is still held.
struct MysqlReading {
  MysqlPool::Lease lease;
  MYSQL_STMT* stmt = nullptr;
  std::vector<MysqlSlot> slots;
  std::vector<MYSQL_BIND> binds;
  std::optional<ResultLayout> layout;
  // An error met after rows of the same batch: reported by the next call, once they are out.
  std::optional<std::string> pending_error;
  // Atomic because a blocking job writes it while the stream's destructor may read it on another
  // thread.
  std::atomic<bool> finished{false};
  ~MysqlReading() {
    if (stmt) mysql_stmt_close(stmt);
  }
};

std::string mysql_stmt_error_text(MYSQL_STMT* stmt) { return secrets::mask_secrets(mysql_stmt_error(stmt)); }

// Decimals, text, JSON and whatever else has no case here are fetched as raw bytes.
MysqlSlot::As mysql_fetch_kind(int type) {
  switch (type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
      return MysqlSlot::As::integer;
    case MYSQL_TYPE_FLOAT: return MysqlSlot::As::single;
    case MYSQL_TYPE_DOUBLE: return MysqlSlot::As::floating;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_TIME:
      return MysqlSlot::As::time;
    default: return MysqlSlot::As::bytes;
  }
}

// The addresses stored here hold only while the slot stays put and its buffer is not reallocated;
// after a resize the slot has to be bound again.
void bind_mysql_slot(MysqlSlot& s, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  b.is_null = &s.is_null;
  b.length = &s.length;
  b.error = &s.error;
  switch (s.as) {
    case MysqlSlot::As::integer:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.integer;
      // With the flag set, 18446744073709551615 keeps its bits and reads as -1 in s.integer;
      // info.flags reaches the decoder with it.
      b.is_unsigned = (s.info.flags & UNSIGNED_FLAG) != 0;
      break;
    case MysqlSlot::As::single:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &s.single;
      break;
    case MysqlSlot::As::floating:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.floating;
      break;
    case MysqlSlot::As::time:
      b.buffer_type = static_cast<enum_field_types>(s.info.type);
      b.buffer = &s.time;
      b.buffer_length = sizeof s.time;
      break;
    case MysqlSlot::As::bytes:
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = s.buffer.data();
      b.buffer_length = s.buffer.size();
      break;
  }
}

// Runs inside a blocking job. A failure after mysql_stmt_init leaves r.stmt set, and the
// destructor of MysqlReading closes it.
Result<void> prepare_mysql(MysqlReading& r, const std::string& sql, const std::vector<plan::Value>& params) {
  MYSQL* m = r.lease->conn;
  r.stmt = mysql_stmt_init(m);
  if (!r.stmt) return make_error(secrets::mask_secrets(mysql_error(m)));
  if (mysql_stmt_prepare(r.stmt, sql.data(), sql.size())) return make_error(mysql_stmt_error_text(r.stmt));
  // Parameter buffers live until the statement has run.
  std::vector<MYSQL_BIND> in(params.size());
  // Sized up front with one entry per parameter, so the addresses put into the binds do not move
  // while the loop fills them.
  std::vector<std::string> texts(params.size());
  std::vector<long long> ints(params.size());
  std::vector<double> doubles(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const plan::Value& v = params[i];
    MYSQL_BIND& b = in[i];
    std::memset(&b, 0, sizeof b);
    switch (v.kind()) {
      case plan::ValueKind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case plan::ValueKind::Bool:
      case plan::ValueKind::Int:
        ints[i] = v.kind() == plan::ValueKind::Bool ? (v.as_bool() ? 1 : 0) : v.as_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case plan::ValueKind::Float:
        doubles[i] = v.as_float();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      default:
        texts[i] = v.kind() == plan::ValueKind::Json ? json::to_compact(v.as_json()) : plan::value_to_text(v);
        // Decimals travel as their digits, so 12.30 does not pass through a double.
        b.buffer_type = v.kind() == plan::ValueKind::Decimal ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
        break;
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(r.stmt, in.data())) return make_error(mysql_stmt_error_text(r.stmt));
  if (mysql_stmt_execute(r.stmt)) return make_error(mysql_stmt_error_text(r.stmt));
  MYSQL_RES* meta = mysql_stmt_result_metadata(r.stmt);
  if (!meta) {
    // No result set, as for an INSERT: fetch_mysql returns an empty batch without touching layout,
    // and the stream's destructor leaves the connection alone.
    r.finished = true;
    return {};
  }
  unsigned int n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> names;
  r.slots.resize(n);
  r.binds.resize(n);
  for (unsigned int i = 0; i < n; ++i) {
    names.emplace_back(fields[i].name, fields[i].name_length);
    // Copied out because the field array belongs to meta, which is freed after the loop.
    r.slots[i].info = MysqlColumnInfo{static_cast<int>(fields[i].type), fields[i].flags, fields[i].charsetnr,
                                      fields[i].length};
    r.slots[i].as = mysql_fetch_kind(fields[i].type);
  }
  mysql_free_result(meta);
  for (unsigned int i = 0; i < n; ++i) bind_mysql_slot(r.slots[i], r.binds[i]);
  // The result is not stored on the client, so the connection stays busy until the last row is
  // fetched.
  if (mysql_stmt_bind_result(r.stmt, r.binds.data())) return make_error(mysql_stmt_error_text(r.stmt));
  r.layout = ResultLayout::of(names);
  return {};
}

plan::Value mysql_slot_value(MysqlSlot& s) {
  MysqlFetched f;
  f.is_null = s.is_null != 0;
  f.integer = s.integer;
  // A plain cast would turn the float 0.1 into 0.10000000149011612.
  f.floating = s.as == MysqlSlot::As::single ? widen_float32_via_text(s.single) : s.floating;
  f.time = MysqlFetched::Time{s.time.year, s.time.month,  s.time.day,         s.time.hour,
                              s.time.minute, s.time.second, s.time.second_part, s.time.neg != 0};
  f.bytes = std::string_view(s.buffer.data(), std::min<std::size_t>(s.length, s.buffer.size()));
  return decode_mysql_value(s.info, f);
}

// Returns at most max rows. With 5 rows left and max 3, the first call gives 3, the second gives 2
// and sets finished. With exactly 3 left, the first call gives all 3 but finished stays false
// until the next call meets MYSQL_NO_DATA.
Result<std::vector<plan::Row>> fetch_mysql(MysqlReading& r, std::size_t max) {
  std::vector<plan::Row> rows;
  if (r.finished) return rows;
  while (rows.size() < max) {
    int rc = mysql_stmt_fetch(r.stmt);
    if (rc == MYSQL_NO_DATA) {
      r.finished = true;
      break;
    }
    if (rc == 1) {
      r.finished = true;
      std::string error = mysql_stmt_error_text(r.stmt);
      if (rows.empty()) return make_error(std::move(error));
      // The rows gathered so far still go out; the error waits behind them.
      r.pending_error = std::move(error);
      break;
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      // Long values: fetched again whole, at their length.
      for (std::size_t i = 0; i < r.slots.size(); ++i) {
        MysqlSlot& s = r.slots[i];
        // Truncation is reported for the row as a whole, so each column is checked for a non-null
        // byte value that outgrew its buffer.
        if (s.as != MysqlSlot::As::bytes || s.is_null || s.length <= s.buffer.size()) continue;
        // A value of 300 bytes meets a 256-byte buffer: length says 300, the buffer grows to 300,
        // and the column is read again from offset 0.
        s.buffer.resize(s.length);
        MYSQL_BIND b;
        bind_mysql_slot(s, b);
        if (mysql_stmt_fetch_column(r.stmt, &b, static_cast<unsigned int>(i), 0)) {
          r.finished = true;
          return make_error(mysql_stmt_error_text(r.stmt));
        }
        // The resize may have moved the buffer. Without binding again, the next fetch would write
        // through the old address.
        r.binds[i].buffer = s.buffer.data();
        r.binds[i].buffer_length = s.buffer.size();
        mysql_stmt_bind_result(r.stmt, r.binds.data());
      }
    }
    plan::Row row = r.layout->empty_row();
    for (std::size_t i = 0; i < r.slots.size(); ++i) row.values[r.layout->position[i]] = mysql_slot_value(r.slots[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

class MysqlQueryStream final : public QueryStream {
 public:
  explicit MysqlQueryStream(std::shared_ptr<MysqlReading> reading) : reading_(std::move(reading)) {}
  ~MysqlQueryStream() override {
    // After the end of the result there is nothing to stop, and the lease goes back in the
    // ordinary way.
    if (reading_->finished || !reading_->lease.get()) return;
    // Left in the middle of a result: the connection cannot serve again. Shutting its socket
    // ends a fetch still waiting on the blocking pool; the connection closes with the reading.
    MYSQL* m = reading_->lease->conn;
    ::shutdown(static_cast<int>(mysql_get_socket(m)), SHUT_RDWR);
    // Only marks the lease: a running job may still own the reading, and the release comes with
    // its last owner.
    reading_->lease.discard_on_release();
  }

  asio::awaitable<Result<bool>> next_rows(std::vector<plan::Row>& out, std::size_t max) override {
    return next_rows_on_blocking_pool<MysqlReading, fetch_mysql>(reading_, &out, max);
  }

 private:
  std::shared_ptr<MysqlReading> reading_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_mysql_query(std::shared_ptr<MysqlPool> pool, std::string sql,
                                                                        std::vector<plan::Value> binds) {
  auto acquiring = pool->acquire();
  Result<MysqlPool::Lease> lease = co_await std::move(acquiring);
  if (!lease) co_return std::move(lease).take_error();
  auto reading = std::make_shared<MysqlReading>();
  reading->lease = std::move(*lease);
  // A wait given up while the statement runs (a time limit, Ctrl-C) ends the statement's
  // connection, so the job returns and the connection is not reused half-way.
  struct EndIfAbandoned {
    std::shared_ptr<MysqlReading> reading;
    // Stays false when the coroutine is destroyed or an exception leaves it during the wait, which
    // is when the destructor acts.
    bool done = false;
    ~EndIfAbandoned() {
      if (done || !reading->lease.get()) return;
      ::shutdown(static_cast<int>(mysql_get_socket(reading->lease->conn)), SHUT_RDWR);
      reading->lease.discard_on_release();
    }
  } guard{reading};
  // The job owns the SQL, the parameters and a share of the reading, so it can outlive this
  // coroutine.
  auto job = [reading, sql = std::move(sql), binds = std::move(binds)] { return prepare_mysql(*reading, sql, binds); };
  auto running = runtime::run_blocking(std::move(job));
  Result<void> prepared = co_await std::move(running);
  // Set for a failed prepare too: the job has returned, so nothing is left to interrupt.
  guard.done = true;
  if (!prepared) co_return std::move(prepared).take_error();
  co_return std::unique_ptr<QueryStream>(std::make_unique<MysqlQueryStream>(std::move(reading)));
}

}  // namespace velmora::db
