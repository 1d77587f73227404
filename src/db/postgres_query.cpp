/*
 * Runs one statement on a pooled PostgreSQL connection through libpq's non-blocking interface and
 * hands out its rows as they arrive. start_postgres_query leases a connection, gives it to a
 * PostgresQueryStream and awaits begin, which sends the statement; next_rows then alternates
 * between draining finished results and waiting on the socket. The stream holds the lease
 * throughout. Whether the connection can be reused depends on finished_, which is set only when
 * libpq reports that no result is left.
 */
#include <charconv>
#include <cmath>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <postgresql/libpq-fe.h>

#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/postgres_decoding.h"
#include "db/query_stream.h"
#include "db/value_decoding.h"
#include "runtime/runtime.h"

namespace velmora::db {

std::string float_parameter_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // std::to_chars writes the shortest digits that read back as the same double, at most 24
  // characters, so the buffer cannot run out and the result needs no error check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

namespace {

std::string pg_error_text(pg_conn* conn) { return secrets::mask_secrets(text::trim(PQerrorMessage(conn))); }

// Parameters in text form with their types, as the binds' kinds ask.
struct PgParameters {
  // The three vectors run in parallel: index i describes parameter $i+1.
  std::vector<Oid> types;
  std::vector<std::string> texts;
  std::vector<bool> null;
};

// Type 25 is text, the default for strings, JSON and NULL. A NULL still pushes an empty text so
// that the indexes stay aligned; its flag later turns it into a null pointer.
PgParameters pg_parameters(const std::vector<plan::Value>& binds) {
  PgParameters p;
  for (const plan::Value& v : binds) {
    Oid type = 25;
    std::string text;
    bool is_null = false;
    switch (v.kind()) {
      case plan::ValueKind::Null: is_null = true; break;
      case plan::ValueKind::Bool: type = 16; text = v.as_bool() ? "t" : "f"; break;
      case plan::ValueKind::Int: type = 20; text = std::to_string(v.as_int()); break;
      case plan::ValueKind::Float: type = 701; text = float_parameter_text(v.as_float()); break;
      case plan::ValueKind::Decimal: type = 1700; text = v.as_decimal().to_text(); break;
      case plan::ValueKind::Json: text = json::to_compact(v.as_json()); break;
      default: text = plan::value_to_text(v); break;
    }
    p.types.push_back(type);
    p.texts.push_back(std::move(text));
    p.null.push_back(is_null);
  }
  return p;
}

class PostgresQueryStream final : public QueryStream {
 public:
  explicit PostgresQueryStream(PgPool::Lease lease) : lease_(std::move(lease)) {}

  ~PostgresQueryStream() override {
    // libpq owns the socket. Releasing it stops asio from closing a descriptor that the connection
    // still uses.
    if (socket_) socket_->release();
    if (finished_ || !lease_.get()) return;
    // Left in the middle of a result: cancel on the server, and close the connection rather
    // than hand it back busy. Cancelling opens a connection of its own, so it runs off the task.
    auto conn = std::shared_ptr<PgClientConnection>(lease_.take());
    // The job's shared pointer keeps the connection alive until the cancel request has been made,
    // because PQgetCancel reads from it.
    runtime::Runtime::current().blocking_pool().submit(runtime::BlockingJob([conn] {
      if (PGcancel* cancel = PQgetCancel(conn->conn)) {
        char err[256];
        PQcancel(cancel, err, sizeof err);
        PQfreeCancel(cancel);
      }
    }));
  }

  asio::awaitable<Result<void>> begin(std::string sql, std::vector<plan::Value> binds) {
    pg_conn* c = lease_->conn;
    PgParameters p = pg_parameters(binds);
    std::vector<const char*> values;
    // These pointers borrow from p.texts, so `p` must stay alive and unchanged until
    // PQsendQueryParams has copied the values.
    for (std::size_t i = 0; i < p.texts.size(); ++i) values.push_back(p.null[i] ? nullptr : p.texts[i].c_str());
    PQsetnonblocking(c, 1);
    // The null lengths and formats mean text parameters; the final 1 asks for binary results, the
    // form decode_postgres_value reads.
    if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), p.types.data(), values.data(), nullptr,
                           nullptr, 1))
      co_return make_error(pg_error_text(c));
    started_ = true;
    // libpq accepts single-row mode only right after the send and before the first PQgetResult.
    // Without it the whole result would be gathered in memory first.
    PQsetSingleRowMode(c);
    socket_.emplace(co_await asio::this_coro::executor, PQsocket(c));
    // PQflush gives 1 while output is still queued, so the loop waits for the socket to become
    // writable and tries again until it gives 0.
    for (;;) {
      int f = PQflush(c);
      if (f == 0) break;
      if (f < 0) co_return make_error(pg_error_text(c));
      co_await socket_->async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
    }
    co_return Result<void>();
  }

  asio::awaitable<Result<bool>> next_rows(std::vector<plan::Row>& out, std::size_t max) override {
    if (finished_) {
      // Reached with an error only when the call that met the end also delivered rows. The
      // exchange clears it, so it is reported once and later calls return false.
      if (error_) co_return make_error(*std::exchange(error_, std::nullopt));
      co_return false;
    }
    pg_conn* c = lease_->conn;
    std::size_t appended = 0;
    for (;;) {
      // PQgetResult blocks when a result is incomplete, so it is called only while PQisBusy says
      // it will not.
      while (!PQisBusy(c)) {
        PGresult* res = PQgetResult(c);
        if (!res) {
          finished_ = true;
          // The rows before an error are delivered first; the error comes with the next call.
          if (appended > 0) co_return true;
          if (error_) co_return make_error(*std::exchange(error_, std::nullopt));
          co_return false;
        }
        ExecStatusType st = PQresultStatus(res);
        // In single-row mode a row comes as its own result, and a successful query ends with an
        // empty one of another status, which matches neither branch and is simply cleared.
        if (st == PGRES_SINGLE_TUPLE) {
          out.push_back(decode_row(res));
          ++appended;
        } else if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
          // The rest of the result follows and is drained; the error is reported at its end.
          if (!error_) error_ = secrets::mask_secrets(text::trim(PQresultErrorMessage(res)));
        }
        // The row must be decoded before this, since PQgetvalue points into the result's memory.
        PQclear(res);
        if (appended >= max) co_return true;
      }
      // A partial batch is returned rather than waiting to fill it: with `max` 100 and 3 rows
      // received, the caller gets 3 now.
      if (appended > 0) co_return true;
      co_await socket_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      // On failure finished_ stays false, so the destructor gives up the connection instead of
      // returning it to the pool.
      if (!PQconsumeInput(c)) co_return make_error(pg_error_text(c));
    }
  }

 private:
  plan::Row decode_row(PGresult* res) {
    const int n = PQnfields(res);
    // Names and types are the same for all rows of a statement, so the first row fixes the layout
    // and OIDs and the later ones reuse them.
    if (!layout_) {
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i) {
        names.emplace_back(PQfname(res, i));
        oids_.push_back(PQftype(res, i));
      }
      layout_ = ResultLayout::of(names);
    }
    plan::Row row = layout_->empty_row();
    for (int i = 0; i < n; ++i) {
      std::optional<std::string_view> bytes;
      if (!PQgetisnull(res, 0, i)) bytes = std::string_view(PQgetvalue(res, 0, i), PQgetlength(res, 0, i));
      row.values[layout_->position[i]] = decode_postgres_value(oids_[i], bytes);
    }
    return row;
  }

  PgPool::Lease lease_;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::optional<ResultLayout> layout_;
  std::vector<std::uint32_t> oids_;
  std::optional<std::string> error_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<QueryStream>>> start_postgres_query(std::shared_ptr<PgPool> pool, std::string sql,
                                                                           std::vector<plan::Value> binds) {
  auto acquiring = pool->acquire();
  Result<PgPool::Lease> lease = co_await std::move(acquiring);
  if (!lease) co_return std::move(lease).take_error();
  // The stream takes the lease before begin runs, so if begin fails, its destructor disposes of a
  // connection whose state is uncertain.
  auto stream = std::make_unique<PostgresQueryStream>(std::move(*lease));
  auto beginning = stream->begin(std::move(sql), std::move(binds));
  Result<void> begun = co_await std::move(beginning);
  if (!begun) co_return std::move(begun).take_error();
  co_return std::unique_ptr<QueryStream>(std::move(stream));
}

}  // namespace velmora::db
