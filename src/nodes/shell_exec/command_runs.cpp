/*
 * Carries rows around the commands in steps the caller runs in order: the input is drained into
 * memory and becomes one base row per run, each run's rows go to the writer in batches, and a last
 * flush precedes the counting.
 */
#include "nodes/shell_exec/command_runs.h"

namespace velmora::nodes::shell_exec {

asio::awaitable<CommandRuns> collect_command_runs(engine::PortReceiver* input, bool run_per_row) {
  CommandRuns runs;
  std::vector<plan::Row> received;
  if (input != nullptr) {
    engine::RowBatchReader reader(*input);
    while (co_await reader.next())
      for (plan::Row& row : reader.rows()) received.push_back(std::move(row));
  }
  // Counted before the rows are moved out, so rows dropped by a single run still count: 5 rows
  // without run_per_row give rows_in 5 and one run.
  runs.rows_in = received.size();
  if (run_per_row && !received.empty()) runs.rows = std::move(received);
  else runs.rows.push_back(received.empty() ? plan::new_empty_row() : std::move(received.front()));
  co_return runs;
}

asio::awaitable<void> send_run_rows(engine::RowBatchWriter* output, std::vector<plan::Row> rows) {
  for (plan::Row& row : rows) {
    if (!output->push(std::move(row))) co_return;
    if (output->full() && !co_await output->flush()) co_return;
  }
}

asio::awaitable<monitor::NodeStats> complete_command_node(const engine::NodeContext& ctx,
                                                          std::optional<engine::RowBatchWriter>& output,
                                                          monitor::NodeStats stats, engine::NodeClock::time_point start) {
  if (output) {
    co_await output->flush();
    stats.rows_out = output->handed();
  }
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

}  // namespace velmora::nodes::shell_exec
