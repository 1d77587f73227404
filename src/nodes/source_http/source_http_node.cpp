/*
 * Runs one HTTP page sequence per parameter row and streams the resulting rows to the main output.
 * All parameter rows are collected before the first request; the loop then shares one client and
 * one batch writer among them. A failed sequence fails the node when there is a single parameter
 * row, and otherwise becomes an error row so that the remaining rows still run.
 */
#include "nodes/source_http/source_http_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "nodes/http_common/http_node_settings.h"
#include "nodes/http_common/http_pages.h"
#include "nodes/http_common/http_row_join.h"

namespace velmora::nodes::source_http {
namespace {

constexpr std::string_view kKind = "source_http";

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_source_http(engine::NodeContext ctx, engine::NodePorts ports) {
  auto started = http_common::read_http_node_start(ctx, kKind, true);
  if (!started) co_return make_error(started.error());
  const plan::NodeSpec& spec = started->spec;
  const bool passthrough = plan::read_prop_bool(spec, "passthroughInput", false);

  auto reading = engine::read_parameter_rows(std::move(ports.main_input));
  std::optional<std::vector<plan::Row>> input = co_await std::move(reading);
  std::vector<plan::Row> parameters = input ? std::move(*input) : std::vector<plan::Row>{};
  // A missing or empty input still yields one pass, so rows_in is then reported as 1.
  if (parameters.empty()) parameters.push_back(plan::new_empty_row());
  // Without a connected output the node ends here, before any request is made.
  if (!ports.main_output) co_return monitor::NodeStats{.rows_in = parameters.size()};

  const auto client = http_common::make_node_http_client(spec);

  const auto start = engine::NodeClock::now();
  const bool single = parameters.size() == 1;
  engine::RowBatchWriter output(*ports.main_output);
  // With passthrough on, the page sink holds a pointer to this element, so the vector must not
  // change while the loop runs.
  for (const plan::Row& parameter : parameters) {
    auto fetching = http_common::unless_terminated(
        http_common::fetch_http_pages(&spec, client.get(), parameter, &ctx,
                                      http_common::page_rows_to(&output, passthrough ? &parameter : nullptr)),
        ctx.termination);
    std::optional<Result<void>> fetched = co_await std::move(fetching);
    if (!fetched) break;  // the run was terminated
    if (!*fetched) {
      // Rows of earlier pages may already have been pushed by the time this error is returned.
      if (single) co_return engine::fail_node_published(ctx, kKind, fetched->error());
      plan::Row error = http_common::logged_http_row_error(ctx, fetched->error(), passthrough ? &parameter : nullptr);
      // A refused push ends the loop, and the node still completes with the statistics gathered so
      // far.
      if (!output.push(std::move(error))) break;
    }
    // The next parameter row's requests are a wait of their own: what is held leaves first.
    (void)co_await output.flush();
  }

  monitor::NodeStats stats;
  stats.rows_in = parameters.size();
  stats.rows_out = output.handed();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = kKind, .shape = engine::PortShape::main_in_out, .body = run_source_http};
}

}  // namespace velmora::nodes::source_http
