/*
 * Runs a query on a database and streams the resulting rows downstream in batches. The body first
 * reads its optional parameter row and settings, binds parameters, then connects through the
 * lane's pool or one of its own. When a filter can be pushed down, the narrowed query is read
 * first, and the original query is the fallback as long as no row has been counted. Both readings
 * go through the same streaming coroutine and share one set of counters, which feed progress
 * events, error row numbers and the final statistics.
 */
#include "nodes/source_db/source_db.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/secrets.h"
#include "db/connect_target.h"
#include "db/query_stream.h"
#include "db/resource_pool.h"
#include "engine/node_kit.h"
#include "monitor/node_events.h"
#include "monitor/retry_policy.h"
#include "nodes/source_db/filter_pushdown.h"
#include "nodes/source_db/source_db_settings.h"
#include "runtime/timer.h"

namespace velmora::nodes::source_db {

namespace {

using engine::NodeClock;

constexpr std::uint64_t kSourceDbProgressRows = 1000;
constexpr auto kSourceDbProgressInterval = std::chrono::milliseconds(500);

// The counters both readings of one body share.
struct ReadCounters {
  // Also serves as the row number in read errors, and as the test for whether a second reading may
  // still start.
  std::uint64_t rows_sent = 0;
  // Set when the struct is built, which is before connecting, so rates and elapsed time include
  // the connection, the pushdown work and a refused first reading.
  NodeClock::time_point start = NodeClock::now();
  NodeClock::time_point last_progress = NodeClock::now();
};

// A progress event when the rows passed a multiple of 1000 or 500 ms have gone by.
void emit_read_progress(const monitor::NodeEventSource& source, std::uint64_t before, ReadCounters& c) {
  const auto now = NodeClock::now();
  // Integer division detects a crossed multiple even when a batch jumps over it: going from 1900
  // to 2100 rows gives 1 and 2, so an event is sent. From 1100 to 1900 both give 1, and only the
  // elapsed time can trigger one.
  if (c.rows_sent / kSourceDbProgressRows == before / kSourceDbProgressRows &&
      now - c.last_progress < kSourceDbProgressInterval)
    return;
  monitor::emit_node_progress(source, c.rows_sent, c.rows_sent, 0, engine::rows_per_second(c.rows_sent, c.start));
  c.last_progress = now;
}

// Carries the open stream out of the timed step. The rows themselves are not in here: they land in
// the vector the caller passed in.
struct FirstRows {
  std::unique_ptr<db::QueryStream> stream;
  bool more = false;
};

// Starts the query and waits for its first rows (or its end): what the query time-out bounds.
asio::awaitable<Result<FirstRows>> start_and_read_first(db::DbConnection conn, std::string sql,
                                                        std::vector<plan::Value> binds, std::uint64_t driver_timeout,
                                                        std::vector<plan::Row>* rows) {
  // The driver time-out is zero unless the connection is ODBC, so a query is timed either by the
  // driver or by the caller's timer, not by both.
  auto starting = db::start_query(conn, std::move(sql), std::move(binds), driver_timeout);
  Result<std::unique_ptr<db::QueryStream>> stream = co_await std::move(starting);
  if (!stream) co_return std::move(stream).take_error();
  auto reading = (*stream)->next_rows(*rows, engine::kRowBatch);
  Result<bool> more = co_await std::move(reading);
  if (!more) co_return std::move(more).take_error();
  co_return FirstRows{std::move(*stream), *more};
}

// One reading of the query into the output. An error is the reader's text (row number
// included); the output closing is no error.
asio::awaitable<Result<void>> stream_query(const monitor::NodeEventSource* source, db::DbConnection conn,
                                           std::string sql, std::vector<plan::Value> binds,
                                           std::uint64_t query_timeout, engine::PortSender* output,
                                           ReadCounters* counters) {
  const std::string label(db::dialect_label(conn));
  // An ODBC driver enforces the query time-out itself, as the statement's attribute.
  const bool odbc = conn.odbc() != nullptr;
  // Reads the counter at the moment of the call, so the number is one past the rows counted so
  // far: a failure before any row says row 1, one after 2000 counted rows says 2001.
  auto row_error = [&](const std::string& text) {
    if (odbc) return make_error(fmt::format("{} (row {})", text, counters->rows_sent + 1));
    return make_error(fmt::format("{} row error {}: {}", label, counters->rows_sent + 1, text));
  };
  std::vector<plan::Row> rows;
  // An awaitable does not run until it is awaited, so nothing is sent to the database yet and the
  // timer below covers the start of the query as well as its first batch.
  auto first = start_and_read_first(conn, std::move(sql), std::move(binds), odbc ? query_timeout : 0, &rows);
  // Stays empty when the time limit expires, which keeps a time-out apart from an error reported
  // by the database.
  std::optional<Result<FirstRows>> got;
  if (query_timeout > 0 && !odbc) {
    // Only the first batch is bounded. Once rows are flowing, a long read is not cut off by this
    // limit.
    auto limited = runtime::with_time_limit(std::move(first), std::chrono::seconds(query_timeout));
    got = co_await std::move(limited);
    if (!got)
      co_return make_error(
          fmt::format("query timeout: no row within {} s (Query timeout in the panel)", query_timeout));
  } else {
    got.emplace(co_await std::move(first));
  }
  if (!*got) co_return row_error(got->error());
  std::unique_ptr<db::QueryStream> stream = std::move((*got)->stream);
  bool more = (*got)->more;
  engine::RowBatchWriter writer(*output);
  // A false from next_rows ends the reading, so a query without rows leaves here at once with
  // success and a count of zero.
  while (more) {
    const std::uint64_t before = counters->rows_sent;
    for (plan::Row& row : rows) {
      // Counted before it is handed over: a row the closed output refuses still counts.
      ++counters->rows_sent;
      if (!writer.push(std::move(row))) co_return Result<void>();
    }
    // The rows were moved out above; emptying the vector keeps those hollow rows from staying in
    // the buffer handed to the next read.
    rows.clear();
    // Sent before the next wait on the database, so rows never sit in the writer meanwhile.
    auto flushing = writer.flush();
    if (!co_await std::move(flushing)) co_return Result<void>();
    emit_read_progress(*source, before, *counters);
    auto reading = stream->next_rows(rows, engine::kRowBatch);
    Result<bool> next = co_await std::move(reading);
    if (!next) co_return row_error(next.error());
    more = *next;
  }
  co_return Result<void>();
}

// Takes the pool by value so that the shared pointer keeps it alive while this coroutine is
// suspended.
asio::awaitable<std::vector<std::pair<std::string, db::DbConnection>>> take_private_pool(
    std::shared_ptr<db::ResourcePool> pool) {
  auto taking = db::take_lane_connections(pool);
  co_return co_await std::move(taking);
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_source_db(engine::NodeContext ctx, engine::NodePorts ports) {
  const std::string id = ctx.node_id();
  // The parameter row is read before anything else, and the input is released right after it, so
  // the port is not held during the query.
  auto parameter_wait = engine::read_parameter_row(id, "source_db", std::move(ports.main_input));
  Result<std::optional<plan::Row>> parameter = co_await std::move(parameter_wait);
  if (!parameter) co_return std::move(parameter).take_error();
  ports.main_input.reset();

  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("source_db {}: {}", id, spec.error()));
  auto settings = read_source_db_settings(*spec);
  if (!settings) co_return make_error(fmt::format("source_db {}: {}", id, settings.error()));
  // With no output connected there is nothing to read for. The settings have been checked by now,
  // so a bad configuration still fails, but no connection is opened.
  if (!ports.main_output) co_return monitor::NodeStats{};

  const db::DbConnectionInputs& in = settings->connection;
  auto url = db::build_source_connection_url(in);
  if (!url) co_return std::move(url).take_error();
  auto target = db::build_db_target(in, false);
  if (!target) co_return make_error(fmt::format("source_db {}: {}", id, target.error()));

  std::string query = settings->query;
  std::vector<plan::Value> binds;
  if (settings->compiled) {
    auto bound = bind_query_parameters(id, settings->compiled->binds, *parameter);
    if (!bound) co_return std::move(bound).take_error();
    // Counted on the SQL before the rewrite, because for Postgres the rewrite replaces the
    // question marks. Three marks with two declared parameters stop here, before values could
    // shift to the wrong placeholder.
    const std::size_t marks = count_placeholders(settings->compiled->sql);
    if (marks != settings->compiled->binds.size())
      co_return make_error(fmt::format(
          "source_db {}: the query has {} question marks but {} declared parameters. A `?` typed by hand in a "
          "parametrized query is not distinguishable from a placeholder: remove it, or use `${{field}}`.",
          id, marks, settings->compiled->binds.size()));
    query = rewrite_placeholders_for_dialect(settings->compiled->sql, in.dialect);
    binds = std::move(*bound);
  }

  ReadCounters counters;
  // Only the SQL text is logged, after masking; the bound values are not part of the line.
  diag::stderr_line(secrets::mask_secrets(fmt::format("[source_db] node={} query={}", id, query)));
  plan::report_unused_props(*spec, "source_db", id);

  db::DbConnectSpec connect;
  connect.dialect = in.dialect;
  connect.url = std::move(*url);
  connect.connect_timeout = in.connect_timeout;
  connect.max_connections = 5;
  connect.target = std::move(*target);
  // Without a lane registry (a body run on its own) the node keeps a registry of its own.
  std::shared_ptr<db::ResourcePool> pool = ctx.resources;
  // Remembered before the pool is filled in, since afterwards the pointer is set in both cases. It
  // decides whether the connections are closed at the end or left to the lane.
  const bool private_pool = !pool;
  if (private_pool) pool = std::make_shared<db::ResourcePool>();
  auto connecting = db::connect_with_retry(pool, settings->resource_id, std::move(connect),
                                           monitor::read_retry_policy(ctx.settings_json, ctx.config), ctx.source,
                                           ctx.source.label);
  Result<db::DbConnection> conn = co_await std::move(connecting);
  if (!conn) co_return make_error(fmt::format("source_db {}: {}", id, conn.error()));
  monitor::emit_connection_opened(ctx.source, settings->resource_id, "db_" + in.dialect);

  // The query and its values are passed as copies, because the originals are still needed if
  // nothing is pushed or the pushed query is refused.
  auto pushing = apply_filter_pushdown(ctx, *spec, *settings, *conn, query, binds);
  std::optional<PushedQuery> pushed = co_await std::move(pushing);
  Result<void> read;
  if (pushed) {
    // Logged before the reading below moves the SQL text away.
    diag::stderr_line(secrets::mask_secrets(fmt::format("[source_db] node={} query={}", id, pushed->sql)));
    auto reading = stream_query(&ctx.source, *conn, std::move(pushed->sql), std::move(pushed->binds),
                                settings->query_timeout, &*ports.main_output, &counters);
    // A closed output counts as success, so it never leads to the second reading. An error after
    // the first counted row is final too: starting over would send the same rows downstream twice.
    read = co_await std::move(reading);
    // Refused before any row reached downstream: the node's own query gives the same rows.
    if (!read && counters.rows_sent == 0) {
      monitor::emit_node_log(ctx.source, ctx.source.label, "warn", 0,
                             fmt::format("the database did not accept the query with the filter pushed into it "
                                         "({}): reading with the original query",
                                         read.error()),
                             "panel");
      // Clearing this sends control into the block below, whose result replaces the error of the
      // refused reading.
      pushed.reset();
    }
  }
  // Reached when nothing was pushed or the pushed query failed without rows. The counters carry on
  // from the first attempt, so its time stays in the statistics.
  if (!pushed) {
    auto reading = stream_query(&ctx.source, *conn, std::move(query), std::move(binds), settings->query_timeout,
                                &*ports.main_output, &counters);
    read = co_await std::move(reading);
  }
  // Done before the read error is examined, so the node's own connections are closed after a
  // failed reading as well as after a good one.
  if (private_pool) {
    auto taking = take_private_pool(pool);
    auto left = co_await std::move(taking);
    for (auto& [rid, c] : left) {
      auto closing = db::close_db_connection(c);
      co_await std::move(closing);
    }
  }
  if (!read) {
    // Emitted before the next line moves the error out of the result.
    monitor::emit_connection_error(ctx.source, settings->resource_id, read.error());
    co_return std::move(read).take_error();
  }
  monitor::NodeStats stats;
  // Includes the row that a closed output refused, as it was counted before being pushed.
  stats.rows_out = counters.rows_sent;
  stats.elapsed_ms = engine::elapsed_ms_since(counters.start);
  monitor::emit_node_completed(ctx.source, stats);
  monitor::emit_connection_closed(ctx.source, settings->resource_id, 1, stats.elapsed_ms);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  // The body applies the retry policy itself, and only to connecting; a query that fails midway is
  // not repeated.
  return {.kind = "source_db", .shape = engine::PortShape::main_in_out, .body = run_source_db, .retries_in_body = true};
}

}  // namespace velmora::nodes::source_db
