#pragma once
// The emitters through which every node body reports: started, progress, output counts,
// completed, failed, log lines and connection events. publish_event masks registered secrets
// in every text, so nothing a node setting resolved from the credential store reaches the
// journal or the monitor.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "monitor/monitor_event.h"

namespace velmora::monitor {

// The identity that stamps every event of one node. Copies share the progress cell, so the
// throttle holds across every task that reports for the node. (The engine's node context
// carries the node's termination token beside it.)
struct NodeEventSource {
  std::string run_id;
  std::string lane_id;
  std::string node_id;
  std::string label;
  // Time of the last NodeProgress on the progress clock; 0 until the first one.
  std::shared_ptr<std::atomic<std::uint64_t>> last_progress_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

inline constexpr std::uint64_t kProgressThrottleMs = 250;

// Milliseconds on the process-wide monotonic progress clock, which starts (at 0) with its
// first reading.
std::uint64_t progress_clock_ms();

void emit_node_started(const NodeEventSource& source);
// Whether a NodeProgress of the node would go out now (the progress clock reading now_ms), for
// a publisher that has other events to publish before it.
bool node_progress_due(const NodeEventSource& source, std::uint64_t now_ms);
// At most one NodeProgress per node per 250 ms; a throttled call allocates nothing and takes
// no lock.
void emit_node_progress(const NodeEventSource& source, std::uint64_t rows_in,
                        std::uint64_t rows_out, std::uint64_t rows_rejected, double throughput_rps);
// emit_node_progress with the progress clock read by the caller.
void emit_node_progress_at(const NodeEventSource& source, std::uint64_t now_ms,
                           std::uint64_t rows_in, std::uint64_t rows_out,
                           std::uint64_t rows_rejected, double throughput_rps);
void emit_node_completed(const NodeEventSource& source, monitor::NodeStats stats);
void emit_node_output_stats(const NodeEventSource& source, std::map<std::string, std::uint64_t> counts);
void emit_node_failed(const NodeEventSource& source, std::string error);
void emit_node_log(const NodeEventSource& source, std::string_view node_label, std::string_view level,
                   std::uint64_t row_num, std::string message, std::string_view target);
void emit_connection_opened(const NodeEventSource& source, std::string_view resource_id,
                            std::string_view conn_type);
void emit_connection_closed(const NodeEventSource& source, std::string_view resource_id,
                            std::uint32_t query_count, std::uint64_t elapsed_ms);
void emit_connection_error(const NodeEventSource& source, std::string_view resource_id,
                           std::string error);

}  // namespace velmora::monitor
