#include "nodes/stop/stop_node.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/node_kit.h"
#include "runtime/race.h"
#include "nodes/stop/stop_settings.h"

namespace velmora::nodes::stop {

using namespace engine;
namespace {

enum class InputEvent { rows, ended, terminated };

// The next of: a batch of rows (taken), the end of the input, the run's termination. Rows or
// an end already there win over a termination that comes at the same time.
asio::awaitable<InputEvent> next_input_event(RowBatchReader* input, TerminationToken termination) {
  if (termination.is_cancelled()) co_return InputEvent::terminated;
  bool ended = false;
  if (input->try_next(ended)) co_return InputEvent::rows;
  if (ended) co_return InputEvent::ended;
  auto receive = input->next();
  auto cancelled = termination.cancelled();
  auto received = co_await runtime::race(std::move(receive), std::move(cancelled));
  if (received.index() == 1) co_return InputEvent::terminated;
  co_return std::get<0>(received) ? InputEvent::rows : InputEvent::ended;
}

}  // namespace

plan::Row build_stop_error_row(std::string_view node_id, std::string_view reason, std::string_view lane_id) {
  plan::Row row = build_error_row(node_id, "stop", reason, false, false, lane_id);
  plan::put_row_field(row, "_error_source", plan::Value::string("stop"));
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_stop(NodeContext ctx, NodePorts ports) {
  const auto start = NodeClock::now();
  const StopSettings settings = read_stop_settings(ctx.settings_json);
  monitor::NodeStats stats;

  bool fire = false;
  if (!ports.main_input) {
    // Nothing can trigger it: it only waits for the end of the run.
    co_await ctx.termination.cancelled();
  } else {
    RowBatchReader input(*ports.main_input);
    for (bool waiting = true; waiting;) {
      InputEvent event = co_await next_input_event(&input, ctx.termination);
      if (event == InputEvent::terminated) break;
      if (event == InputEvent::ended) {
        fire = settings.after_input && stats.rows_in > 0;
        break;
      }
      // The rows are dropped; the immediate trigger counts only the row that fires it.
      for (std::size_t i = 0; i < input.rows().size(); ++i) {
        ++stats.rows_in;
        if (!settings.after_input) {
          fire = true;
          waiting = false;
          break;
        }
      }
    }
  }

  if (fire) {
    ports.main_input.reset();
    std::string_view message = text::trim(settings.message);
    std::string reason = message.empty() ? std::string("stop deliberato") : fmt::format("stop deliberato: {}", message);
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", stats.rows_in,
                           fmt::format("Deliberate lane shutdown ({} — {} rows received).",
                                       settings.after_input ? "after the input is exhausted" : "immediate trigger",
                                       stats.rows_in),
                           "panel");
    if (ctx.error_handler) {
      plan::Row stop_row = build_stop_error_row(ctx.node_id(), reason, ctx.lane_id());
      co_await send_row(*ctx.error_handler, std::move(stop_row));
    }
    // The stop node itself is not interrupted: it has its own completion to report.
    std::string caller = ctx.node_id();
    std::vector<std::string> interrupted = co_await abort_lane(ctx.lane_abort, reason, std::move(caller));
    if (!interrupted.empty()) {
      monitor::emit_node_log(ctx.source, ctx.label(), "warn", stats.rows_in,
                             fmt::format("Deliberate stop: interrupted {} nodes still running", interrupted.size()),
                             "panel");
    }
  }
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "stop", .shape = PortShape::main_input_only, .body = run_stop};
}

}  // namespace velmora::nodes::stop
