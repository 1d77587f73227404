/*
 * A node is run to its final outcome here, and that outcome is then told to everyone who depends
 * on it. run_node_with_retry chooses between a single attempt and the retry loop, and both go
 * through run_node_with_timeout to reach the dispatch. The context is moved into the attempt, so
 * whatever the ending needs is copied out beforehand. Afterwards the order is fixed: the dataset
 * publisher finishes, error rows are sent, the held senders are released, and only then is
 * completion signalled.
 */
#include "engine/node_task.h"

#include <chrono>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/completion_registry.h"
#include "engine/dataset_registry.h"
#include "engine/error_row.h"
#include "engine/node_dispatch.h"
#include "runtime/race.h"
#include "runtime/task.h"
#include "runtime/task_failure.h"
#include "runtime/timer.h"
#include "engine/send_row.h"

namespace velmora::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Used when now + the limit does not fit the clock: thirty years.
constexpr std::int64_t kFallbackDeadlineSeconds = 946080000;

// Comparing with the room left before the clock's maximum, before adding, keeps a huge limit from
// overflowing the time point. The limit can be as large as the 64-bit maximum, which takes the
// fallback.
Clock::time_point deadline_after(std::uint64_t seconds) {
  Clock::time_point now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds > static_cast<std::uint64_t>(room)) return now + std::chrono::seconds(kFallbackDeadlineSeconds);
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

void warn(const monitor::NodeEventSource& source, std::string message) {
  monitor::emit_node_log(source, source.label, "warn", 0, std::move(message), "panel");
}

// The destructor sets the flag on a return, on an exception and when a suspended task is
// destroyed. As the first local of run_node_with_retry it is destroyed last, after the other
// locals are gone.
struct MarkFinished {
  std::shared_ptr<std::atomic<bool>> flag;
  ~MarkFinished() { flag->store(true); }
};

// The retry loop: each attempt writes into fresh channels whose relays count the rows and
// pass them to the real ports, which this task keeps until the last attempt has ended.
asio::awaitable<Result<monitor::NodeStats>> run_attempts(NodeContext ctx, RetrySettings retry,
                                                std::uint64_t limit_seconds) {
  // The real ports leave the context before it is copied for attempts, so an attempt can reach
  // them only through a relay. Held here, they stay open between attempts, and readers downstream
  // do not take a failed attempt for the end of input.
  OutputPorts real = std::move(ctx.outputs);
  ctx.outputs.clear();
  // The relays share the node's executor: its lane's.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  std::uint32_t used = 0;
  for (;;) {
    // Each attempt has its own counter, so the test below concerns the attempt that just failed.
    auto emitted = std::make_shared<std::atomic<std::uint64_t>>(0);
    OutputPorts attempt_outputs;
    std::vector<runtime::JoinHandle<void>> relays;
    for (auto& [name, sender] : real) {
      auto [attempt_sender, attempt_receiver] = PortChannel::create(port_capacity);
      relays.push_back(runtime::spawn_on_strand(strand, count_and_relay_rows(std::move(attempt_receiver), sender, emitted)));
      attempt_outputs.emplace(name, std::move(attempt_sender));
    }
    NodeContext attempt = copy_context_without_ports(ctx);
    attempt.outputs = std::move(attempt_outputs);
    Result<monitor::NodeStats> result = co_await run_node_with_timeout(std::move(attempt), limit_seconds);
    // The attempt has dropped its senders by now, so the relays can drain what is queued and end.
    // Reading the counter before they have ended could miss rows and allow a retry that duplicates
    // them.
    for (runtime::JoinHandle<void>& relay : relays) co_await relay.join();
    if (result) co_return result;

    const std::string& error = result.error();
    // With a count of 2, failures at used 0 and 1 lead to retries, and the third failure returns
    // with "(after 2 retries)".
    if (used >= retry.count) co_return make_error(fmt::format("{} (after {} retries)", error, used));
    std::uint64_t rows = emitted->load();
    if (rows > 0) {
      warn(ctx.source, fmt::format(
                           "Not retried: the failed attempt had already emitted {} rows (a retry would "
                           "duplicate them)",
                           rows));
      co_return result;
    }
    ++used;
    warn(ctx.source, fmt::format("Attempt failed: {} — retry {}/{} in {} s", error, used, retry.count,
                                 retry.delay_seconds));
    auto waited = co_await runtime::race(runtime::sleep_until(deadline_after(retry.delay_seconds)), ctx.termination.cancelled());
    // Index 1 means termination won over the pause; the last failure is returned as it was.
    if (waited.index() == 1) co_return result;
  }
}

}  // namespace

std::string time_limit_error(std::uint64_t limit_seconds) {
  return fmt::format("timed out after {} s (Advanced → Max run time)", limit_seconds);
}

asio::awaitable<Result<monitor::NodeStats>> run_node_with_timeout(NodeContext ctx, std::uint64_t limit_seconds) {
  if (limit_seconds == 0) co_return co_await run_node(std::move(ctx));
  // One deadline serves both the context and the timer, so a body that tests it agrees with the
  // race.
  const Clock::time_point deadline = deadline_after(limit_seconds);
  ctx.deadline = NodeDeadline{deadline, limit_seconds};
  auto raced = co_await runtime::race(run_node(std::move(ctx)), runtime::sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return make_error(time_limit_error(limit_seconds));
}

asio::awaitable<void> count_and_relay_rows(PortReceiver from, PortSender to,
                                           std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  RowBatch rows;
  for (;;) {
    auto receive = from.receive_many(rows, kRowBatch);
    const std::size_t n = co_await std::move(receive);
    if (n == 0) co_return;
    // Counted before the send, so rows that the real port refuses still rule out a retry.
    counter->fetch_add(n);
    auto send = to.send_rows(rows);
    if (co_await std::move(send) != SendStatus::sent) co_return;
  }
}

asio::awaitable<NodeTaskResult> run_node_with_retry(NodeTaskInput input) {
  MarkFinished mark{input.finished};
  NodeContext& ctx = input.ctx;
  const NodeRunOptions& options = input.options;
  // These copies outlive the move of the context into the attempt; the error rows, the signal and
  // the catch block below use them.
  const std::string node_id = ctx.node_id();
  const std::string kind = ctx.node_type;
  const std::string lane_id = ctx.lane_id();
  const monitor::NodeEventSource source = ctx.source;
  const std::shared_ptr<const CompletionRegistry> completion = ctx.completion;
  // Readers of a dataset this node should publish must not wait past its end.
  DatasetPublisherGuard publisher(ctx.datasets, node_id);
  try {
    std::optional<PortSender> catch_sender;
    // Copied before the attempt takes the outputs, so an error row can still be sent on "catch"
    // after the attempt has released its own ends.
    if (auto it = ctx.outputs.find("catch"); it != ctx.outputs.end()) catch_sender = it->second;
    std::optional<PortSender> error_handler;
    if (ctx.error_handler) error_handler = *ctx.error_handler;

    const NodeKindDefinition* definition = find_node_kind(kind);
    const bool retries_in_body = definition && definition->retries_in_body;
    std::uint64_t limit = definition && definition->no_time_limit ? 0 : options.time_limit_seconds;
    bool incoming = !ctx.inputs.empty() || ctx.bridge_out.has_value() || ctx.bridge_in.has_value();
    Result<monitor::NodeStats> result = monitor::NodeStats{};
    // A node with inputs or a bridge end gets one attempt even when retry is set, with a warning.
    // A kind that retries in its body also gets one, without the warning.
    if (incoming || retries_in_body || !options.retry) {
      if (options.retry && !retries_in_body) {
        warn(source, "Retry is not applied: the node has incoming data, which cannot be read twice");
      }
      result = co_await run_node_with_timeout(std::move(ctx), limit);
    } else {
      result = co_await run_attempts(std::move(ctx), *options.retry, limit);
    }

    // The failure is recorded before finish, and both come before the error rows, so dataset
    // readers do not also wait for those sends.
    if (!result) publisher.set_failure(result.error());
    publisher.finish();

    bool handled = false;
    if (!result) {
      const std::string& message = result.error();
      // An error row on "catch" is never marked critical. If that send fails, handled stays false
      // and the error handler receives the row with the node's own critical setting.
      if (options.catch_flag && catch_sender) {
        handled = co_await send_row(*catch_sender,
                                    build_error_row(node_id, kind, message, false, options.excluded, lane_id));
      }
      catch_sender.reset();
      if (!handled && error_handler) {
        co_await send_row(*error_handler,
                          build_error_row(node_id, kind, message, options.critical, options.excluded, lane_id));
      }
    }
    catch_sender.reset();
    error_handler.reset();
    // A failure delivered on "catch" is still signalled as a failure, and the returned result
    // keeps its error; only the handled flag tells the difference.
    completion->signal(node_id, result.ok());
    co_return NodeTaskResult{std::move(result), handled};
  } catch (...) {
    // A crash still ends the node for those waiting on it; an abort does not signal.
    if (!runtime::is_cancellation(std::current_exception())) completion->signal(node_id, false);
    throw;
  }
}

}  // namespace velmora::engine
