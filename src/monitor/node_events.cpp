/*
 * Turns the calls of a node body into event payloads stamped with the source's identifiers and
 * hands each to publish_event. Only progress is throttled: emit_node_progress reads the clock,
 * then emit_node_progress_at asks node_progress_due and records the time in the cell that copies
 * of the source share. The other emitters publish on every call.
 */
#include "monitor/node_events.h"

#include <chrono>

#include "monitor/event_bus.h"

namespace velmora::monitor {

std::uint64_t progress_clock_ms() {
  // Set once, by the first call, even when several threads make it together. The steady clock
  // keeps readings from going back when the system time is changed.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void emit_node_started(const NodeEventSource& s) {
  publish_event(NodeStarted{s.run_id, s.lane_id, s.node_id, s.label});
}

bool node_progress_due(const NodeEventSource& s, std::uint64_t now_ms) {
  // Relaxed is enough: two tasks racing on one node may both publish, which is harmless.
  const std::uint64_t last = s.last_progress_ms->load(std::memory_order_relaxed);
  // 0 means no progress has gone out yet, so the first call is due at any time. After one at 1000,
  // a reading of 1249 is too early and 1250 is due. This only reads the cell; asking does not
  // claim the turn.
  return last == 0 || now_ms >= last + kProgressThrottleMs;
}

void emit_node_progress(const NodeEventSource& s, std::uint64_t rows_in, std::uint64_t rows_out,
                        std::uint64_t rows_rejected, double throughput_rps) {
  emit_node_progress_at(s, progress_clock_ms(), rows_in, rows_out, rows_rejected, throughput_rps);
}

void emit_node_progress_at(const NodeEventSource& s, std::uint64_t now_ms, std::uint64_t rows_in,
                           std::uint64_t rows_out, std::uint64_t rows_rejected,
                           double throughput_rps) {
  if (!node_progress_due(s, now_ms)) return;
  // A reading of 0 is stored as 1, because 0 would pass for "none yet" and let the next call
  // through unthrottled. The next progress is then due at 251.
  s.last_progress_ms->store(now_ms == 0 ? 1 : now_ms, std::memory_order_relaxed);
  publish_event(NodeProgress{s.run_id, s.lane_id, s.node_id, rows_in, rows_out, rows_rejected,
                             throughput_rps});
}

void emit_node_completed(const NodeEventSource& s, monitor::NodeStats stats) {
  publish_event(NodeCompleted{s.run_id, s.lane_id, s.node_id, std::move(stats)});
}

void emit_node_output_stats(const NodeEventSource& s, std::map<std::string, std::uint64_t> counts) {
  publish_event(NodeOutputStats{s.run_id, s.lane_id, s.node_id, std::move(counts)});
}

void emit_node_failed(const NodeEventSource& s, std::string error) {
  publish_event(NodeFailed{s.run_id, s.lane_id, s.node_id, std::move(error)});
}

void emit_node_log(const NodeEventSource& s, std::string_view node_label, std::string_view level,
                   std::uint64_t row_num, std::string message, std::string_view target) {
  // The label comes from the argument, not from s.label. The views are copied, so the event does
  // not depend on the caller's buffers.
  publish_event(NodeLog{s.run_id, s.lane_id, s.node_id, std::string(node_label), std::string(level),
                        row_num, std::move(message), std::string(target)});
}

void emit_connection_opened(const NodeEventSource& s, std::string_view resource_id,
                            std::string_view conn_type) {
  publish_event(ConnectionOpened{s.run_id, s.node_id, std::string(resource_id), std::string(conn_type)});
}

void emit_connection_closed(const NodeEventSource& s, std::string_view resource_id,
                            std::uint32_t query_count, std::uint64_t elapsed_ms) {
  publish_event(ConnectionClosed{s.run_id, s.node_id, std::string(resource_id), query_count, elapsed_ms});
}

void emit_connection_error(const NodeEventSource& s, std::string_view resource_id, std::string error) {
  publish_event(ConnectionError{s.run_id, s.node_id, std::string(resource_id), std::move(error)});
}

}  // namespace velmora::monitor
