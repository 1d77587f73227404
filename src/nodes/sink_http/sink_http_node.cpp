/*
 * Sends the input rows one at a time through a single HTTP client and waits for each answer before
 * taking the next row. Every outcome goes into the counters, which decide whether the node fails
 * and later fill the log line, the summary row and the statistics. Termination leaves the loops
 * early but still runs that closing part with the counts reached so far.
 */
#include "nodes/sink_http/sink_http_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/wall_clock.h"
#include "engine/node_kit.h"
#include "nodes/http_common/http_source_request.h"
#include "nodes/http_common/http_node_settings.h"
#include "nodes/http_common/http_pages.h"

namespace velmora::nodes::sink_http {
namespace {

constexpr std::string_view kKind = "sink_http";
// Failed rows a run tolerates; the next one fails the node.
constexpr std::uint64_t kToleratedSendErrors = 5;

}  // namespace

plan::Row build_http_summary_row(std::uint64_t sent, std::uint64_t errors, std::string_view url) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "_http_sent", plan::Value::integer(static_cast<std::int64_t>(sent)));
  plan::put_row_field(row, "_http_errors", plan::Value::integer(static_cast<std::int64_t>(errors)));
  plan::put_row_field(row, "url", plan::Value::string(std::string(url)));
  plan::put_row_field(row, "completed_at", plan::Value::date_time(wall_clock::rfc3339_local_now()));
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_sink_http(engine::NodeContext ctx, engine::NodePorts ports) {
  auto started = http_common::read_http_node_start(ctx, kKind, false);
  if (!started) co_return make_error(started.error());
  // Both references point into started, which lives in the coroutine frame, so they stay valid
  // across the awaits.
  const plan::NodeSpec& spec = started->spec;
  const std::string& url = started->url;
  const auto client = http_common::make_node_http_client(spec);

  const auto start = engine::NodeClock::now();
  monitor::NodeStats stats;
  std::uint64_t sent = 0, errors = 0;
  if (ports.main_input) {
    engine::RowBatchReader input(*ports.main_input);
    bool terminated = false;
    while (!terminated && co_await input.next()) {
      for (plan::Row& row : input.rows()) {
        // Counted before sending, so the error log shows a position that starts at 1. A row cut
        // off by termination is in rows_in but in neither other counter: 6 sent, 1 failed and 1
        // cut off give rows_in 8.
        ++stats.rows_in;
        auto sending = http_common::unless_terminated(
            http_common::exchange_http_request(std::nullopt, {}, &spec, client.get(), std::move(row), &ctx),
            ctx.termination);
        std::optional<Result<http_common::HttpExchange>> exchanged = co_await std::move(sending);
        // An empty optional means that termination came first. The break leaves only the inner
        // loop; the flag keeps the outer one from waiting for another batch.
        if (!exchanged) {
          terminated = true;
          break;
        }
        // Only a 2xx answer says the peer took the row; any other final answer is a failure.
        Result<void> delivered = Result<void>{};
        if (!*exchanged)
          delivered = make_error(exchanged->error());
        else if (const std::uint16_t status = (*exchanged)->response.status; status < 200 || status > 299)
          delivered = make_error(fmt::format("HTTP {}", status));
        if (delivered) {
          ++sent;
          continue;
        }
        ++errors;
        engine::panel_log(ctx, "error", fmt::format("HTTP: sending row {} failed — {}", stats.rows_in, delivered.error()));
        // Failures add up over the whole run, and a success does not reset them. This return skips
        // the summary row and the completion event.
        if (errors > kToleratedSendErrors)
          co_return engine::fail_node_published(ctx, kKind, fmt::format("too many send errors ({})", errors));
      }
    }
  }
  engine::panel_log(ctx, "info", fmt::format("HTTP: {} sent, {} errors", sent, errors));
  // Taken before the summary is sent, so time spent waiting for the downstream is not included.
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  if (ports.main_output) {
    engine::RowBatchWriter output(*ports.main_output);
    // A downstream that has gone does not matter: the requests are what this node delivers.
    output.push(build_http_summary_row(sent, errors, url));
    (void)co_await output.flush();
  }
  // Counts delivered requests, not the summary row: 10 rows with 2 failures give 8 out and 2
  // rejected.
  stats.rows_out = sent;
  stats.rows_rejected = errors;
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = kKind, .shape = engine::PortShape::main_in_out, .requires_input = true, .body = run_sink_http};
}

}  // namespace velmora::nodes::sink_http
