#include "nodes/bridge_in/bridge_in_node.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/bridge_out/bridge_out_node.h"
#include "engine/node_helpers.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "engine/send_row.h"
#include "monitor/node_events.h"

namespace velmora::nodes::bridge_in {

using namespace engine;
namespace {

// Longer waits than this are "no limit" in practice and would overflow the clock.
constexpr std::uint64_t kLongestTimerSeconds = 100ull * 365 * 24 * 3600;

struct FirstReceive {
  std::optional<plan::Row> row;  // none: the link ended (or the time limit passed)
  bool timed_out = false;
};

// The first row of the link against the time limit (0: none). A row or the end of the link
// that is already there wins over the timer.
asio::awaitable<FirstReceive> first_receive(PortReceiver* rows, std::uint64_t timeout_sec) {
  bool ended = false;
  FirstReceive first;
  first.row = rows->try_receive(ended);
  if (first.row || ended) co_return first;
  if (timeout_sec == 0) {
    first.row = co_await rows->receive();
    co_return first;
  }
  const std::chrono::seconds limit(std::min(timeout_sec, kLongestTimerSeconds));
  auto receive = rows->receive();
  auto timer = runtime::sleep_for(limit);
  auto won = co_await runtime::race(std::move(receive), std::move(timer));
  if (won.index() == 1) {
    first.timed_out = true;
  } else {
    first.row = std::move(std::get<0>(won));
  }
  co_return first;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_bridge_in(NodeContext ctx, NodePorts ports) {
  const BridgeInSettings settings = read_bridge_in_settings(ctx.config);
  monitor::emit_node_started(ctx.source);
  BridgeInEnd link = std::move(*ports.bridge_in);
  std::optional<PortSender> output = std::move(ports.main_output);
  ports = NodePorts{};

  if (!output) {
    // Nobody downstream: take the link to its end and confirm at once.
    while (co_await link.rows.receive()) {
    }
    link.acknowledgement.send(runtime::Unit{});
    link.completion.release();
    link.rows.release();
    co_return monitor::NodeStats{};
  }

  monitor::NodeStats stats;
  std::vector<plan::Row> buffer;
  const auto start = std::chrono::steady_clock::now();
  bool forwarding = true;
  FirstReceive first = co_await first_receive(&link.rows, settings.timeout_sec);
  if (first.timed_out) {
    co_return make_error(
        fmt::format("no data from the source lane within {} s (Wait timeout)", settings.timeout_sec));
  }
  std::optional<plan::Row> row = std::move(first.row);
  while (row) {
    ++stats.rows_in;
    if (settings.all_at_once) {
      buffer.push_back(std::move(*row));
      report_bridge_progress(ctx.source, stats.rows_in, stats.rows_out, start);
    } else if (forwarding) {
      if (co_await send_row(*output, std::move(*row))) {
        ++stats.rows_out;
        report_bridge_progress(ctx.source, stats.rows_in, stats.rows_out, start);
      } else {
        // Nothing can be passed on any more, but the sending node may be waiting for room in
        // the link: keep taking its rows so that it reaches the end of its input.
        forwarding = false;
        output.reset();
      }
    }
    row = co_await link.rows.receive();
  }

  std::optional<runtime::Unit> completed = co_await link.completion.receive();
  if (!completed) {
    buffer.clear();
    link.acknowledgement.release();
    if (settings.all_at_once) {
      co_return make_error(fmt::format(
          "source lane interrupted after {} rows: delivery incomplete, nothing was passed downstream (all at once)",
          stats.rows_in));
    }
    co_return make_error(
        fmt::format("source lane interrupted after {} rows: the bridge delivery is incomplete", stats.rows_in));
  }
  for (plan::Row& buffered : buffer) {
    if (!co_await send_row(*output, std::move(buffered))) break;
    ++stats.rows_out;
  }
  buffer.clear();
  link.acknowledgement.send(runtime::Unit{});
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "bridge_in", .shape = PortShape::bridge_in, .body = run_bridge_in};
}

}  // namespace velmora::nodes::bridge_in
