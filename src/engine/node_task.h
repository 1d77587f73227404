#pragma once
// The task of one node: its run options, one attempt or a retry loop with relays that count
// what each attempt emitted, the pause between attempts raced with termination, the time
// limit of each attempt, and the node's outcome (error rows, completion signal).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_run_options.h"
#include "monitor/node_stats.h"

namespace velmora::engine {

struct NodeTaskResult {
  Result<monitor::NodeStats> result = monitor::NodeStats{};
  bool handled_on_catch = false;  // the failure was delivered as an error row on "catch"
};

struct NodeTaskInput {
  NodeContext ctx;
  NodeRunOptions options;
  // Set by the task when it has ended (whatever the way); the lane abort skips such tasks.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<NodeTaskResult> run_node_with_retry(NodeTaskInput input);

// One attempt under a time limit in seconds (0 = none). When the limit passes first the
// attempt is dropped where it waits, which closes its senders, and the result is
// time_limit_error. The attempt's context carries the deadline for bodies that test it.
asio::awaitable<Result<monitor::NodeStats>> run_node_with_timeout(NodeContext ctx, std::uint64_t limit_seconds);
// "timed out after {} s (Advanced → Max run time)".
std::string time_limit_error(std::uint64_t limit_seconds);

// Moves the rows of one attempt channel to the node's real port, counting them.
asio::awaitable<void> count_and_relay_rows(PortReceiver from, PortSender to,
                                           std::shared_ptr<std::atomic<std::uint64_t>> counter);

}  // namespace velmora::engine
