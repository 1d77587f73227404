/*
 * Runs a database sink from its settings to its completed event, over one of three write paths:
 * master-detail, transaction member, or ordinary batches. On the ordinary path rows become JSON
 * records, gather into chunks and go to a ChunkWriteAhead, so that receiving continues while
 * earlier chunks are written. A queue of ChunkInFlight entries mirrors the chunks held by that
 * writer, and settling the oldest one moves its result into the shared WriteCounters. The table is
 * prepared before the first chunk, and Post-SQL runs after the last one is settled. An outer
 * coroutine records the outcome for the transaction, whichever step failed.
 */
#include "nodes/sink_db/sink_db_node.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/resource_pool.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_writer.h"
#include "engine/node_kit.h"
#include "monitor/retry_policy.h"
#include "nodes/sink_db/chunk_deadline.h"
#include "nodes/sink_db/chunk_write_ahead.h"
#include "nodes/sink_db/master_detail_member.h"
#include "nodes/sink_db/tx_member.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;
using engine::NodeClock;

namespace {

// Messages can carry text taken from the settings, so secrets are masked before a line is printed.
void sink_db_stderr(const std::string& line) { diag::stderr_line(secrets::mask_secrets(line)); }

// On the ordinary path `rows_in` grows as rows are received but `rows_out` only when their chunk
// is settled, so the two differ by the chunks still in flight and the rows being gathered.
struct WriteCounters {
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t skipped = 0;
  std::uint32_t writes = 0;
  NodeClock::time_point start = NodeClock::now();
  NodeClock::time_point last_progress = NodeClock::now();
};

// After each chunk: at a multiple of 1000 rows in, or 500 ms after the last progress event.
// `rows_in` is the count when the chunk was cut: rows received while it was written belong to
// the next one.
void chunk_progress(const monitor::NodeEventSource& source, WriteCounters& c, std::uint64_t rows_in) {
  const auto now = NodeClock::now();
  // With chunks of 400 rows, the counts 400, 800 and 1200 are reported only if 500 ms have passed,
  // while 2000 is reported at once.
  if (rows_in % 1000 != 0 && now - c.last_progress < std::chrono::milliseconds(500)) return;
  monitor::emit_node_progress(source, rows_in, c.rows_out, 0, engine::rows_per_second(rows_in, c.start));
  c.last_progress = now;
}

struct ChunkOutcome {
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
};

// With one call per batch the chunk counts whole once the call wrote.
ChunkOutcome chunk_outcome(const SinkDbConfig& config, std::uint64_t given, const sw::TableWriteResult& result) {
  ChunkOutcome out;
  // For 250 rows given in one call, a result of 1 written counts as 250 and a result of 0 as 0.
  // Without `batch_per_call` the writer's own count is used.
  out.written = config.batch_per_call ? (result.written != 0 ? given : 0) : result.written;
  out.skipped = result.skipped;
  return out;
}

// One chunk through the writer of the connection's dialect.
asio::awaitable<Result<ChunkOutcome>> write_chunk_by_dialect(db::DbConnection connection, const SinkDbConfig* config,
                                                             std::vector<json::Json> records, std::string mode) {
  // Counted before the records are moved into the spec, since the outcome needs the number given.
  const std::uint64_t given = records.size();
  sw::TableWriteSpec spec = build_write_spec(*config, std::move(records), std::move(mode));
  auto writing = sw::write_table_rows(std::move(connection), std::move(spec), sw::WriteClock::now());
  Result<sw::TableWriteResult> result = co_await std::move(writing);
  if (!result) co_return std::move(result).take_error();
  co_return chunk_outcome(*config, given, *result);
}

// A chunk given to the writer: its rows and the rows received when it was cut.
struct ChunkInFlight {
  // `rows_in` includes the rows of this chunk, so `rows_in - rows` is the number received before
  // it.
  std::uint64_t rows = 0;
  std::uint64_t rows_in = 0;
};
using ChunksInFlight = std::deque<ChunkInFlight>;

// Waits for the oldest chunk given to the writer, if any, and counts it. A failed chunk says on
// standard error how far the writing got (the rows of the chunk are not written, or only up to
// the failing row under "stop").
asio::awaitable<Result<void>> settle_chunk(const engine::NodeContext* ctx, const SinkDbConfig* config,
                                           ChunkWriteAhead* ahead, ChunksInFlight* in_flight,
                                           WriteCounters* counters) {
  // With nothing in flight this succeeds at once and leaves the counters alone.
  if (!ahead->busy()) co_return Result<void>();
  auto finishing = ahead->finish();
  Result<sw::TableWriteResult> done = co_await std::move(finishing);
  // Copied before the pop, which destroys the queue's entry. The pop comes before the result is
  // checked, so the queue stays in step with the writer on failure too.
  const ChunkInFlight settled = in_flight->front();
  in_flight->pop_front();
  const ChunkInFlight* chunk = &settled;
  if (!done) {
    // If the third chunk of 500 rows fails, its `rows_in` is 1500 and the line speaks of the 1000
    // rows before it. `rows_out` is complete for those, because chunks are settled oldest first.
    sink_db_stderr(fmt::format("[sink_db] {}: a chunk of {} rows failed; {} of the {} rows received before it were written",
                               ctx->node_id(), chunk->rows, counters->rows_out, chunk->rows_in - chunk->rows));
    co_return std::move(done).take_error();
  }
  const ChunkOutcome out = chunk_outcome(*config, chunk->rows, *done);
  counters->rows_out += out.written;
  counters->skipped += out.skipped;
  ++counters->writes;
  chunk_progress(ctx->source, *counters, chunk->rows_in);
  co_return Result<void>();
}

// Hands a chunk to the writer once it has room for it; outcomes already there are counted first,
// and a writer that holds as many chunks as it takes has its oldest one waited for. The next
// chunk is received meanwhile. The chunk is read ahead for its write first, while the writer is
// busy with the ones before it.
asio::awaitable<Result<void>> flush_chunk(const engine::NodeContext* ctx, db::DbConnection conn,
                                          const SinkDbConfig* config, std::vector<json::Json> chunk,
                                          const std::string& mode, ChunkWriteAhead* ahead, ChunksInFlight* in_flight,
                                          WriteCounters* counters) {
  // Taken before the first suspension and before the chunk is moved away. The caller counts rows
  // one at a time and flushes as soon as a chunk fills, so `rows_in` stops exactly at this chunk's
  // last row even if the received batch holds more.
  const ChunkInFlight given{chunk.size(), counters->rows_in};
  sw::TableWriteSpec spec = build_write_spec(*config, std::move(chunk), mode);
  // The notes come from the write-ahead object, which outlives the single chunk, and are set
  // before the preparation so that it works on the complete spec.
  spec.column_notes = ahead->column_notes();
  sw::prepare_table_write(spec);
  // A true answer from `wait_room` means an outcome has to be settled first; false means the chunk
  // can be started. If an earlier chunk turns out to have failed, this returns before the new one
  // is handed over, so none of its rows are written.
  for (;;) {
    auto waiting = ahead->wait_room();
    if (!co_await std::move(waiting)) break;
    auto settling = settle_chunk(ctx, config, ahead, in_flight, counters);
    if (auto ok = co_await std::move(settling); !ok) co_return ok;
  }
  // Entries are pushed in the order the writes are started. That is what lets `settle_chunk` match
  // the front entry with the outcome it gets from the writer.
  in_flight->push_back(given);
  ahead->start(std::move(conn), std::move(spec));
  co_return Result<void>();
}

// The ordinary path: table, Pre-SQL, truncation, chunks, Post-SQL.
asio::awaitable<Result<void>> batched_write(const engine::NodeContext* ctx, db::DbConnection conn,
                                            const SinkDbConfig* config, engine::PortReceiver* input,
                                            WriteCounters* counters) {
  auto preparing = prepare_table_outside_transaction(conn, config);
  if (auto ok = co_await std::move(preparing); !ok) co_return ok;
  // The preparation above has already emptied the table. Keeping "truncate_insert" for the chunks
  // would empty it again each time and lose the rows of the chunks before.
  const std::string chunk_mode = config->mode == "truncate_insert" ? std::string("insert") : config->mode;
  std::vector<json::Json> chunk;
  // The reservation is capped: a batch size of 5000000 reserves 100000 records, and the vector
  // grows beyond that only if the rows arrive.
  chunk.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config->batch_size, 100000)));
  // Belongs to the chunk being gathered: set with its first row and cleared whenever the chunk is
  // handed over.
  std::optional<NodeClock::time_point> deadline;
  engine::RowBatchReader reader(*input);
  ChunkWriteAhead ahead;
  // Requested for PostgreSQL inserts only, which includes "truncate_insert" since `chunk_mode` has
  // become "insert" by now.
  if (config->dialect == "postgresql" && chunk_mode == "insert") ahead.let_chunks_join(config->batch_size);
  ChunksInFlight in_flight;

  for (bool ended = false; !ended;) {
    // A queued row wins over a deadline that has passed.
    bool got = reader.try_next(ended);
    // This wait is for the cases where something besides input can wake the loop: a write in
    // progress or a deadline. Otherwise the plain wait on the reader below is enough.
    if (!got && !ended && (ahead.busy() || deadline)) {
      // The wait also ends with the write, so that a failed chunk ends the node at once. Rows
      // are taken only after it: a wait that loses to the deadline or the write loses none.
      auto waiting = ahead.wait_input(*input, deadline);
      const ChunkWriteAhead::Woken woken = co_await std::move(waiting);
      // No row was taken here, so going round again loses nothing. The settled chunk is counted,
      // or its failure ends the node even while the input is silent.
      if (woken == ChunkWriteAhead::Woken::written) {
        auto settling = settle_chunk(ctx, config, &ahead, &in_flight, counters);
        if (auto ok = co_await std::move(settling); !ok) co_return ok;
        continue;
      }
      // Being woken by input does not guarantee a row. Without this `continue`, an empty attempt
      // would reach the line below with `got` and `ended` both false and be mistaken for a passed
      // deadline.
      if (woken == ChunkWriteAhead::Woken::input && !(got = reader.try_next(ended)) && !ended) continue;
    } else if (!got && !ended) {
      auto waiting = reader.next();
      got = co_await std::move(waiting);
      ended = !got;
    }
    bool flush_now = !got && !ended;  // the deadline passed
    if (got) {
      // One received batch can fill several chunks. With a batch size of 100 and 250 rows at hand,
      // two chunks are flushed inside this loop and 50 rows stay in `chunk` under a new deadline.
      for (plan::Row& row : reader.rows()) {
        ++counters->rows_in;
        chunk.push_back(build_write_record(*config, row));
        if (!deadline) deadline = flush_deadline(config->flush_interval_ms);
        if (chunk.size() >= config->batch_size) {
          // Cleared before the flush, so that the next row starts the interval of its own chunk.
          deadline.reset();
          auto flushing =
              flush_chunk(ctx, conn, config, std::exchange(chunk, {}), chunk_mode, &ahead, &in_flight, counters);
          if (auto ok = co_await std::move(flushing); !ok) co_return ok;
        }
      }
      // While rows keep coming, the timed wait above is never reached. The deadline is therefore
      // checked here too, or a partial chunk could stay unwritten well beyond its interval.
      if (deadline && NodeClock::now() >= *deadline) flush_now = true;
    }
    // The end of input flushes a partial chunk without regard to its deadline; an empty chunk is
    // never given to the writer.
    if ((flush_now || ended) && !chunk.empty()) {
      deadline.reset();
      auto flushing =
          flush_chunk(ctx, conn, config, std::exchange(chunk, {}), chunk_mode, &ahead, &in_flight, counters);
      if (auto ok = co_await std::move(flushing); !ok) co_return ok;
    } else if (flush_now) {
      deadline.reset();
    }
  }
  // Post-SQL must find the rows of all chunks written, so everything in flight is settled first. A
  // failure here returns before Post-SQL runs.
  while (ahead.busy()) {
    auto settling = settle_chunk(ctx, config, &ahead, &in_flight, counters);
    if (auto ok = co_await std::move(settling); !ok) co_return ok;
  }
  if (!text::trim(config->post_sql).empty()) {
    auto running = sw::run_labelled_sql(conn, config->post_sql, "Post-SQL");
    if (auto ok = co_await std::move(running); !ok) co_return ok;
  }
  // Neither message fails the node. Ten rows received and all ten skipped give the warning rather
  // than the skipped count, because the zero case is tested first; an empty input gives no
  // message.
  if (counters->rows_in > 0 && counters->rows_out == 0)
    sink_db_stderr(fmt::format("[sink_db][WARN] {}: {} rows received, 0 written (onConstraintError={}) — possible "
                               "total failure",
                               ctx->node_id(), counters->rows_in, config->on_constraint_error));
  else if (counters->skipped > 0)
    sink_db_stderr(fmt::format("[sink_db] {}: {} rows received, {} written, {} skipped (onConstraintError={})",
                               ctx->node_id(), counters->rows_in, counters->rows_out, counters->skipped,
                               config->on_constraint_error));
  co_return Result<void>();
}

// A password written into the plan rather than referenced as a secret.
bool password_in_clear(const json::Json& settings_json) {
  // Only non-blank text without "${" counts as clear. Settings that cannot be read, or a password
  // that is absent or not a string, give false, so that no warning is raised for them.
  auto spec = plan::read_node_spec(settings_json);
  if (!spec || !spec->resource().is_object()) return false;
  auto it = spec->resource().find("password");
  if (it == spec->resource().end() || !it->is_string()) return false;
  const std::string& p = it->get_ref<const std::string&>();
  return !text::is_blank(p) && p.find("${") == std::string::npos;
}

// For a pool created by the node itself, whose connections nobody else will close. Holding the
// shared pointer by value keeps the pool alive across the suspensions.
asio::awaitable<void> close_private_pool(std::shared_ptr<db::ResourcePool> pool) {
  auto taking = db::take_lane_connections(pool);
  auto left = co_await std::move(taking);
  for (auto& [rid, c] : left) {
    auto closing = db::close_db_connection(c);
    co_await std::move(closing);
  }
}

// ODBC has no portable IF [NOT] EXISTS: the table is probed first.
asio::awaitable<Result<void>> ensure_odbc_table(db::DbConnection connection, const SinkDbConfig* config) {
  const std::string table = sw::qualified_table_name(config->table, config->schema);
  auto probing = sw::odbc_table_exists(connection, table);
  Result<bool> exists = co_await std::move(probing);
  if (!exists) co_return std::move(exists).take_error();
  // An existing table is left as it is unless it is to be dropped. A table that is not there is
  // created under either setting, with no drop before it.
  if (*exists && !config->drop_and_create) co_return Result<void>();
  if (*exists) {
    auto dropping = sw::run_labelled_sql(connection, "DROP TABLE " + table, "DROP TABLE");
    if (auto ok = co_await std::move(dropping); !ok) co_return ok;
  }
  // The last argument is false because the statement must not contain IF NOT EXISTS; the probe has
  // already settled that question.
  auto create = sw::build_create_table_sql(table, create_columns_of(*config), false);
  if (!create) co_return Result<void>();
  auto creating = sw::run_labelled_sql(connection, *create, "CREATE TABLE");
  co_return co_await std::move(creating);
}

}  // namespace

// Creates or recreates the target table when the settings ask for it, and otherwise succeeds
// without touching the database. It works on the given connection and opens no transaction of its
// own.
asio::awaitable<Result<void>> ensure_table_ddl(db::DbConnection connection, const SinkDbConfig* config) {
  if (!config->create_if_not_exists && !config->drop_and_create) co_return Result<void>();
  const std::string& dialect = config->dialect;
  // Other dialects are handled only when the connection is an ODBC one. Failing that, the step is
  // logged and reported as successful, so the node goes on to write and relies on the table being
  // there.
  if (dialect != "postgresql" && dialect != "mysql" && dialect != "sqlite") {
    if (connection.odbc()) {
      auto preparing = ensure_odbc_table(connection, config);
      co_return co_await std::move(preparing);
    }
    sink_db_stderr(fmt::format("[sink_db] DDL skipped: dialect '{}' not supported yet", dialect));
    co_return Result<void>();
  }
  std::string table = sw::qualified_table_name(config->table, config->schema);
  if (dialect == "mysql") table = sw::mysql_table_name(table);
  // On PostgreSQL, CASCADE also drops objects that depend on the table, such as views; without it
  // the drop would be refused while they exist.
  if (config->drop_and_create) {
    auto dropping = sw::run_labelled_sql(
        connection, fmt::format("DROP TABLE IF EXISTS {}{}", table, dialect == "postgresql" ? " CASCADE" : ""),
        "DROP TABLE");
    if (auto ok = co_await std::move(dropping); !ok) co_return ok;
  }
  std::vector<sw::CreateColumn> columns = create_columns_of(*config);
  // MySQL names may hold blanks and punctuation: each goes in backticks, as in the writes.
  if (dialect == "mysql")
    for (sw::CreateColumn& c : columns) c.name = "`" + c.name + "`";
  // IF NOT EXISTS is used only when no drop came first. With both settings on, the table is
  // dropped and then created by a plain CREATE TABLE, which reports an error if the name is still
  // taken.
  auto create = sw::build_create_table_sql(table, columns, config->create_if_not_exists && !config->drop_and_create);
  if (create) {
    auto creating = sw::run_labelled_sql(connection, *create, "CREATE TABLE");
    if (auto ok = co_await std::move(creating); !ok) co_return ok;
  }
  co_return Result<void>();
}

// The order matters: Pre-SQL can use a table that was just created, and it runs while the old rows
// are still present, since the truncation comes last. An error ends the preparation before the
// later steps.
asio::awaitable<Result<void>> prepare_table_outside_transaction(db::DbConnection connection,
                                                              const SinkDbConfig* config) {
  auto preparing = ensure_table_ddl(connection, config);
  if (auto ok = co_await std::move(preparing); !ok) co_return ok;
  if (!text::trim(config->pre_sql).empty()) {
    auto running = sw::run_labelled_sql(connection, config->pre_sql, "Pre-SQL");
    if (auto ok = co_await std::move(running); !ok) co_return ok;
  }
  if (config->mode == "truncate_insert") {
    // A write with no records in this mode serves to empty the table; the rows follow later as
    // plain inserts.
    auto truncating = write_chunk_by_dialect(connection, config, {}, "truncate_insert");
    auto done = co_await std::move(truncating);
    if (!done) co_return std::move(done).take_error();
  }
  co_return Result<void>();
}

namespace {

asio::awaitable<Result<monitor::NodeStats>> run_sink_db_once(engine::NodeContext ctx, engine::NodePorts ports) {
  const std::string id = ctx.node_id();
  auto read = read_sink_db_config(ctx.settings_json, id);
  if (!read) co_return std::move(read).take_error();
  // Shared and constant, because the member and master-detail paths take ownership along with
  // their coroutines. The ordinary path gets a bare pointer, which holds because this frame keeps
  // the configuration until that path has finished.
  const auto config = std::make_shared<const SinkDbConfig>(std::move(*read));
  for (const std::string& w : config->warnings) {
    sink_db_stderr(w);
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, w, "panel");
  }
  if (password_in_clear(ctx.settings_json)) {
    // The doubled braces are fmt escapes, so the message shows `${NAME}`.
    const std::string w = fmt::format("resource '{}': password given in clear; use a ${{NAME}} secret reference",
                                      config->node_resource_id);
    sink_db_stderr(w);
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, w, "panel");
  }
  // Checked before connecting, so a node without input fails without opening a connection.
  if (!ports.main_input) co_return make_error(fmt::format("sink_db {} requires a connected input", id));
  if (config->passthrough_master_detail) announce_master_detail(ctx, ports.main_output.has_value());

  db::DbConnectSpec connect;
  connect.dialect = config->dialect;
  connect.url = config->url;
  connect.connect_timeout = config->connection.connect_timeout;
  connect.max_connections = 5;
  connect.target = config->target;
  std::shared_ptr<db::ResourcePool> pool = ctx.resources;
  // The pool of the context is shared and is left open at the end; one made here has to be closed
  // here.
  const bool private_pool = !pool;
  if (private_pool) pool = std::make_shared<db::ResourcePool>();
  auto connecting = db::connect_with_retry(pool, config->node_resource_id, std::move(connect),
                                           monitor::read_retry_policy(ctx.settings_json, ctx.config), ctx.source,
                                           ctx.label());
  Result<db::DbConnection> conn = co_await std::move(connecting);
  if (!conn) co_return make_error(fmt::format("sink_db {}: {}", id, conn.error()));
  monitor::emit_connection_opened(ctx.source, config->node_resource_id, "db_" + config->dialect);
  // Created after the connection is open, so the elapsed time and the row rate leave out
  // connecting and its retries.
  WriteCounters counters;

  Result<void> written;
  // Tested first, so it also refuses a master-detail sink with such a transaction. The error goes
  // into `written` instead of being returned, so that the ports, a private pool and the closed
  // event are still dealt with below.
  if (!config->transaction_id.empty() && !conn->odbc() && config->dialect != "postgresql") {
    written = make_error(fmt::format(
        "sink_db {}: transactions are supported on PostgreSQL and ODBC databases (Oracle, Informix), not on {} (for "
        "now)",
        id, config->dialect));
  } else if (config->passthrough_master_detail) {
    MasterDetailCounts md;
    auto writing = run_master_detail(&ctx, *conn, config, &*ports.main_input,
                                     ports.main_output ? &*ports.main_output : nullptr, counters.start, &md);
    // The counts are copied whether or not the path succeeded; the result itself is examined
    // further down.
    written = co_await std::move(writing);
    counters.rows_in = md.rows_in;
    counters.rows_out = md.rows_out;
    counters.writes = md.writes;
  } else if (!config->transaction_id.empty()) {
    // The references stay valid because the write is awaited within this frame. Here rows are
    // added to `rows_in` as chunks are reported done, not on receipt as in `batched_write`.
    MemberChunkDone chunk_done = [&ctx, &counters](std::uint64_t rows, std::uint64_t written_rows) {
      counters.rows_in += rows;
      counters.rows_out += written_rows;
      ++counters.writes;
      chunk_progress(ctx.source, counters, counters.rows_in);
    };
    // Connections that are neither ODBC nor PostgreSQL were refused above, so the other branch can
    // assume PostgreSQL.
    if (conn->odbc()) {
      auto writing = write_as_odbc_member(&ctx, *conn, config, &*ports.main_input, std::move(chunk_done));
      written = co_await std::move(writing);
    } else {
      auto writing = write_as_pg_member(&ctx, *conn, config, &*ports.main_input, std::move(chunk_done));
      written = co_await std::move(writing);
    }
  } else {
    auto writing = batched_write(&ctx, *conn, config.get(), &*ports.main_input, &counters);
    written = co_await std::move(writing);
  }
  // Upstream sees the channel closed, downstream the end of input.
  ports.main_input.reset();
  ports.main_output.reset();
  // Comes after the ports are released, so the neighbouring nodes do not wait for connections to
  // close. Failed writes pass through here as well.
  if (private_pool) {
    auto closing = close_private_pool(pool);
    co_await std::move(closing);
  }
  const std::uint64_t elapsed = engine::elapsed_ms_since(counters.start);
  if (!written) {
    // A failed node reports 0 writes in this event, even if some chunks were counted before the
    // failure.
    monitor::emit_connection_closed(ctx.source, config->node_resource_id, 0, elapsed);
    co_return std::move(written).take_error();
  }
  monitor::emit_connection_closed(ctx.source, config->node_resource_id, counters.writes, elapsed);
  monitor::NodeStats stats;
  stats.rows_in = counters.rows_in;
  stats.rows_out = counters.rows_out;
  stats.elapsed_ms = elapsed;
  // Sent on success only; a failure leaves through the returned error.
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_sink_db(engine::NodeContext ctx, engine::NodePorts ports) {
  // Taken before the settings are read, so that a node failing on its settings or its
  // connection still counts as a failed member and its transaction rolls back.
  const std::string* named = plan::envelope_prop_text(ctx.settings_json, "transactionId");
  // Copied as text because `named` points into the settings, and `ctx` is moved into the inner
  // coroutine below. The registry pointer is taken beforehand for the same reason.
  const std::optional<std::string> tx_id = named ? std::optional<std::string>(*named) : std::nullopt;
  std::shared_ptr<engine::TxRegistry> transactions = ctx.transactions;
  auto running = run_sink_db_once(std::move(ctx), std::move(ports));
  Result<monitor::NodeStats> result = co_await std::move(running);
  // Success is recorded as well as failure. A node without a transaction id, or a context without
  // a registry, records nothing.
  if (tx_id && transactions) {
    auto recording = engine::record_tx_member_outcome(transactions, *tx_id, result.ok());
    co_await std::move(recording);
  }
  co_return result;
}

engine::NodeKindDefinition kind_definition() {
  // `retries_in_body` fits the body, which applies the retry policy itself while connecting.
  return {.kind = "sink_db", .shape = engine::PortShape::main_in_out, .requires_input = true, .body = run_sink_db,
          .retries_in_body = true};
}

}  // namespace velmora::nodes::sink_db
