/*
 * Runs a paged HTTP fetch for each input row, one row after another, and streams the answers' rows
 * to the output. Settings and client are set up once and shared by all the calls; the page sink
 * writes straight into the output writer, so a successful fetch leaves nothing more to do here. A
 * failed fetch is turned into an error row on the same output, and only termination or an output
 * that takes no more rows ends the loop early.
 */
#include "nodes/http_request/http_request_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "nodes/http_common/http_node_settings.h"
#include "nodes/http_common/http_pages.h"
#include "nodes/http_common/http_row_join.h"

namespace velmora::nodes::http_request {
namespace {

constexpr std::string_view kKind = "http_request";

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_http_request(engine::NodeContext ctx, engine::NodePorts ports) {
  auto started = http_common::read_http_node_start(ctx, kKind, true);
  if (!started) co_return make_error(started.error());
  const plan::NodeSpec& spec = started->spec;
  const bool passthrough = plan::read_prop_bool(spec, "passthroughInput", true);
  const auto client = http_common::make_node_http_client(spec);
  // Settings are read before this check, so unreadable ones fail the node even when a port is not
  // connected.
  if (!ports.main_output || !ports.main_input) co_return monitor::NodeStats{};

  const auto start = engine::NodeClock::now();
  monitor::NodeStats stats;
  engine::RowBatchReader input(*ports.main_input);
  engine::RowBatchWriter output(*ports.main_output);
  input.flush_before_waiting(output);
  bool ended = false;
  while (!ended && co_await input.next()) {
    for (plan::Row& parameter : input.rows()) {
      ++stats.rows_in;
      // The call waits: the rows of the previous input row leave first.
      (void)co_await output.flush();
      // The call gets pointers to spec, client, ctx, output and the current row; all of them are
      // locals that live past the co_await below.
      auto fetching = http_common::unless_terminated(
          http_common::fetch_http_pages(&spec, client.get(), parameter, &ctx,
                                        http_common::page_rows_to(&output, passthrough ? &parameter : nullptr)),
          ctx.termination);
      std::optional<Result<void>> fetched = co_await std::move(fetching);
      if (!fetched) {  // the run was terminated
        ended = true;
        break;
      }
      if (*fetched) continue;
      // Rows that earlier pages already pushed are not taken back; the error row follows them.
      ++stats.rows_rejected;
      plan::Row error = http_common::logged_http_row_error(ctx, fetched->error(), passthrough ? &parameter : nullptr);
      if (!output.push(std::move(error))) {
        ended = true;
        break;
      }
    }
  }
  (void)co_await output.flush();

  stats.rows_out = output.handed();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = kKind, .shape = engine::PortShape::main_in_out, .requires_input = true, .body = run_http_request};
}

}  // namespace velmora::nodes::http_request
