#include "nodes/bridge_in/bridge_in_node.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/bridge_out/bridge_out_node.h"
#include "engine/node_kit.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "monitor/node_events.h"

namespace velmora::nodes::bridge_in {

using namespace engine;
namespace {

// Longer waits than this are "no limit" in practice and would overflow the clock.
constexpr std::uint64_t kLongestTimerSeconds = 100ull * 365 * 24 * 3600;

// The first rows of the link against the time limit (0: none): true when rows came, false
// when the link ended or the time limit passed first (`timed_out`). Rows or the end of the link
// already there win over the timer.
asio::awaitable<bool> first_receive(RowBatchReader* rows, std::uint64_t timeout_sec, bool* timed_out) {
  bool ended = false;
  if (rows->try_next(ended)) co_return true;
  if (ended) co_return false;
  if (timeout_sec == 0) co_return co_await rows->next();
  const std::chrono::seconds limit(std::min(timeout_sec, kLongestTimerSeconds));
  auto receive = rows->next();
  auto timer = runtime::sleep_for(limit);
  auto won = co_await runtime::race(std::move(receive), std::move(timer));
  if (won.index() == 1) {
    *timed_out = true;
    co_return false;
  }
  co_return std::get<0>(won);
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_bridge_in(NodeContext ctx, NodePorts ports) {
  const BridgeInSettings settings = read_bridge_in_settings(ctx.config);
  monitor::emit_node_started(ctx.source);
  BridgeInEnd link = std::move(*ports.bridge_in);
  std::optional<PortSender> output = std::move(ports.main_output);
  ports = NodePorts{};

  RowBatchReader rows(link.rows);
  if (!output) {
    // Nobody downstream: take the link to its end and confirm at once.
    while (co_await rows.next()) {
    }
    link.acknowledgement.send(runtime::Unit{});
    link.completion.release();
    link.rows.release();
    co_return monitor::NodeStats{};
  }

  monitor::NodeStats stats;
  std::vector<plan::Row> buffer;
  const auto start = std::chrono::steady_clock::now();
  RowBatchWriter writer(*output);
  // Whether rows still go downstream: not after one found the output closed.
  bool forwarding = true;
  if (!settings.all_at_once) rows.flush_before_waiting(writer);
  bool timed_out = false;
  bool more = co_await first_receive(&rows, settings.timeout_sec, &timed_out);
  if (timed_out) {
    co_return make_error(
        fmt::format("no data from the source lane within {} s (Wait timeout)", settings.timeout_sec));
  }
  while (more) {
    for (plan::Row& row : rows.rows()) {
      ++stats.rows_in;
      if (settings.all_at_once) {
        buffer.push_back(std::move(row));
        report_bridge_progress(ctx.source, stats.rows_in, stats.rows_out, start);
      } else if (forwarding) {
        if (writer.push(std::move(row))) {
          ++stats.rows_out;
          report_bridge_progress(ctx.source, stats.rows_in, stats.rows_out, start);
          if (writer.full()) (void)co_await writer.flush();
        } else {
          // Nothing can be passed on any more, but the sending node may be waiting for room in
          // the link: keep taking its rows so that it reaches the end of its input.
          forwarding = false;
        }
      }
    }
    more = co_await rows.next();
  }
  co_await writer.flush();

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
    if (!writer.push(std::move(buffered))) break;
    ++stats.rows_out;
    if (writer.full()) (void)co_await writer.flush();
  }
  co_await writer.flush();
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
