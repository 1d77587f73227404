#pragma once
// What the command nodes (shell_exec, ssh_exec) share around their runs: the whole input taken
// before the first command, the rows each run starts from, and the sending of a run's rows.
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/node_kit.h"

namespace velmora::nodes::shell_exec {

struct CommandRuns {
  std::uint64_t rows_in = 0;
  std::vector<plan::Row> rows;  // one per run: each input row, or the first one, or an empty row
};

// Reads the input (none: no rows) to its end. Per row when asked and rows arrived; otherwise
// one run on the first row (the others are dropped) or on an empty row.
asio::awaitable<CommandRuns> collect_command_runs(engine::PortReceiver* input, bool run_per_row);

// Sends the rows of one run; stops quietly once the output is closed.
asio::awaitable<void> send_run_rows(engine::RowBatchWriter* output, std::vector<plan::Row> rows);

// After the last run: what the output holds is sent, the rows handed on are counted, and the
// node's completion is published.
asio::awaitable<monitor::NodeStats> complete_command_node(const engine::NodeContext& ctx,
                                                          std::optional<engine::RowBatchWriter>& output,
                                                          monitor::NodeStats stats, engine::NodeClock::time_point start);

}  // namespace velmora::nodes::shell_exec
