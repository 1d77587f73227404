/*
 * Moves rows from the node's input into a link that run_bridge_in reads in another lane. Each row
 * may first be copied to the node's own output, then is moved into the link. When the input ends,
 * the steps follow a fixed order: flush the rows, signal completion, close the link, wait for the
 * acknowledgement if asked to, and only then report. The receiving node depends on that order to
 * tell a finished transfer from an interrupted one.
 */
#include "nodes/bridge_out/bridge_out_node.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/wall_clock.h"
#include "engine/node_kit.h"
#include "monitor/event_bus.h"
#include "monitor/node_events.h"
#include "plan/row.h"

namespace velmora::nodes::bridge_out {

using namespace engine;
namespace {

// Builds the single row sent in "signal" mode. `sent_at` is the time of this call, so under
// "wait_for_ack" it lies after the confirmation.
plan::Row summary_row(const std::string& channel, std::uint64_t rows_sent, const char* status) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "channel", plan::Value::string(channel));
  plan::put_row_field(row, "rows_sent", plan::Value::integer(static_cast<std::int64_t>(rows_sent)));
  plan::put_row_field(row, "status", plan::Value::string(status));
  plan::put_row_field(row, "sent_at", plan::Value::date_time(wall_clock::rfc3339_local_now()));
  return row;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_bridge_out(NodeContext ctx, NodePorts ports) {
  const BridgeOutSettings settings = read_bridge_out_settings(ctx.settings_json, ctx.node_id());
  monitor::emit_node_started(ctx.source);
  PortReceiver input = std::move(*ports.main_input);
  BridgeOutEnd link = std::move(*ports.bridge_out);
  std::optional<PortSender> output = std::move(ports.main_output);
  ports = NodePorts{};
  // Without a connected output, "passthrough" behaves like "none" and no copies are made.
  const bool passthrough = settings.output_mode == "passthrough" && output;
  const auto start = std::chrono::steady_clock::now();

  monitor::NodeStats stats;
  RowBatchReader reader(input);
  RowBatchWriter to_link(link.rows);
  std::optional<RowBatchWriter> copies;
  if (passthrough) {
    copies.emplace(*output);
    reader.flush_before_waiting(*copies);
  }
  reader.flush_before_waiting(to_link);
  bool forwarding = true;
  while (forwarding && co_await reader.next()) {
    for (plan::Row& row : reader.rows()) {
      ++stats.rows_in;
      // The copy has to be made before the row is moved into the link below, which leaves nothing
      // to copy.
      if (copies) {
        // A closed passthrough output does not stop the bridge.
        copies->push(row);
        if (copies->full()) (void)co_await copies->flush();
      }
      // The receiving side is gone: nothing more can arrive there.
      if (!to_link.push(std::move(row))) {
        forwarding = false;
        break;
      }
      // Counts rows given to the link, not the passthrough copies. If the link turns out closed at
      // the fifth row, rows_in is 5 and rows_out is 4.
      ++stats.rows_out;
      if (to_link.full()) (void)co_await to_link.flush();
      report_bridge_progress(ctx.source, stats.rows_in, stats.rows_out, start);
    }
  }
  if (copies) co_await copies->flush();
  co_await to_link.flush();
  // Completion first, then the end of the link: the receiving node takes every row before it
  // asks whether this node completed.
  link.completion.send(runtime::Unit{});
  // Without this the receiving node would go on waiting for rows while this one waits for its
  // acknowledgement, and neither would finish.
  link.rows.release();

  const char* status = "sent";
  if (settings.sync_mode == "wait_for_ack") {
    // An empty result means the confirmation will not come, which fails the node even though its
    // rows were sent.
    std::optional<runtime::Unit> ack = co_await link.acknowledgement.receive();
    if (!ack) {
      co_return make_error(fmt::format("channel '{}': {} rows sent, but the receiving lane did not confirm the delivery",
                                       settings.channel_name, stats.rows_out));
    }
    status = "delivered";
  }
  // Reached only when the transfer counts as successful, so a missing acknowledgement publishes no
  // completion.
  monitor::publish_event(monitor::BridgeCompleted{ctx.run_id(), ctx.node_id(), stats.rows_out});
  if (settings.output_mode == "signal" && output) {
    plan::Row summary = summary_row(settings.channel_name, stats.rows_out, status);
    co_await send_row(*output, std::move(summary));
  }
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "bridge_out", .shape = PortShape::bridge_out, .requires_input = true, .body = run_bridge_out};
}

}  // namespace velmora::nodes::bridge_out
