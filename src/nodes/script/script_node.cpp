#include "nodes/script/script_node.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "engine/node_task.h"
#include "expr/script_block.h"
#include "expr/sequence_hook.h"
#include "expr/script_stmt.h"
#include "monitor/event_bus.h"
#include "monitor/node_events.h"
#include "nodes/script/script_settings.h"
#include "plan/row_storage_pool.h"

namespace velmora::nodes::script {

using namespace engine;
namespace {

constexpr std::string_view kGeneratorWithInput =
    "Declared as GENERATOR but has an incoming connection: incoming rows are ignored. Disconnect the edge, or set "
    "the node back to 'flow' mode.";

// What one node run keeps between rows; owned by the node's task.
struct ScriptNode {
  std::string node_id;
  expr::CompiledBlock block;
  std::vector<expr::RuleStat> rules;
  expr::Variables variables;
  expr::ScriptLogSink log;
  PortSender output;
  std::optional<PortSender> reject;
  monitor::NodeStats stats;
  std::shared_ptr<CounterScope> counters;
  // Ends a long run at the attempt's time limit or at a termination request.
  expr::ScriptInterrupt interrupt;
};

expr::ScriptInterrupt make_interrupt(const NodeContext& ctx) {
  return [deadline = ctx.deadline, termination = ctx.termination,
          id = ctx.node_id()]() -> std::optional<std::string> {
    if (deadline && std::chrono::steady_clock::now() >= deadline->at) return time_limit_error(deadline->seconds);
    if (termination.is_cancelled()) return fmt::format("script {}: stopped by a termination request", id);
    return std::nullopt;
  };
}

// The node's outputs while it reads rows: a row counts as sent when it is handed to an open
// port, as if it had been queued there.
struct ScriptWriters {
  RowBatchWriter output;
  std::optional<RowBatchWriter> reject;
  explicit ScriptWriters(ScriptNode& node) : output(node.output) {
    if (node.reject) reject.emplace(*node.reject);
  }
};

// Hands the row to a writer, sending a full batch; false when the port is closed and the node
// should stop reading.
asio::awaitable<bool> hand_over(RowBatchWriter* writer, plan::Row row) {
  if (!writer->push(std::move(row))) co_return false;
  // A batch the port refuses shows at the next row handed over, as a closed port does.
  if (writer->full()) (void)co_await writer->flush();
  co_return true;
}

// Routes the row by the script's outcome, after the rows it emitted. False when a receiving
// side is gone and the node should stop reading.
asio::awaitable<Result<bool>> route_outcome(expr::ScriptRowResult run, bool pass_on, ScriptNode* node,
                                            ScriptWriters* writers) {
  using K = expr::ScriptOutcome::Kind;
  switch (run.outcome.kind) {
    case K::Continue:
      if (!pass_on) break;
      if (!co_await hand_over(&writers->output, std::move(run.row))) co_return false;
      ++node->stats.rows_out;
      break;
    case K::Skip:
      break;
    case K::Reject:
      ++node->stats.rows_rejected;
      if (!writers->reject) break;
      plan::set_row_field(run.row, "_reject_reason", plan::Value::string(std::move(run.outcome.message)));
      if (!co_await hand_over(&*writers->reject, std::move(run.row))) co_return false;
      break;
    case K::Error:
      co_return make_error(fmt::format("script {}: {}", node->node_id, run.outcome.message));
  }
  co_return true;
}

// One row: run the script, hand over what it emitted, then route the row by the outcome.
asio::awaitable<Result<bool>> run_script_on_row(plan::Row* row, std::uint64_t row_num, ScriptNode* node,
                                                ScriptWriters* writers) {
  // The node's counters are reachable for the synchronous run of the script only.
  std::optional<std::string> interrupted;
  expr::ScriptRowResult run = [&] {
    expr::SequenceHookScope counters(node->counters.get());
    try {
      return expr::run_script_row(node->block, std::move(*row), row_num, node->variables, node->rules, node->log,
                                  nullptr, &node->interrupt);
    } catch (expr::ScriptInterrupted& stop) {
      interrupted = std::move(stop.message);
      return expr::ScriptRowResult{};
    }
  }();
  if (interrupted) co_return make_error(std::move(*interrupted));
  // Rows emitted before a Skip, Reject or Error still leave the node.
  for (plan::Row& emitted : run.emitted) {
    if (!co_await hand_over(&writers->output, std::move(emitted))) co_return false;
    ++node->stats.rows_out;
  }
  co_return co_await route_outcome(std::move(run), true, node, writers);
}

// The flow mode: every input row in turn, a batch at a time. Whatever was handed over leaves
// before the node ends, also on an error.
asio::awaitable<Result<bool>> run_script_on_input(PortReceiver* port, ScriptNode* node) {
  ScriptWriters writers(*node);
  RowBatchReader input(*port);
  input.flush_before_waiting(writers.output);
  if (writers.reject) input.flush_before_waiting(*writers.reject);
  Result<bool> last = true;
  while (last && *last && co_await input.next()) {
    for (plan::Row& row : input.rows()) {
      ++node->stats.rows_in;
      last = co_await run_script_on_row(&row, node->stats.rows_in, node, &writers);
      if (!last || !*last) break;
    }
  }
  co_await writers.output.flush();
  if (writers.reject) co_await writers.reject->flush();
  co_return last;
}

// Thrown into the script when nobody takes its rows any more; it unwinds the run.
struct EmitStopped {};

// Each emitted row is copied into the value list of a row spent downstream, when the pool has
// one, rather than into a new allocation that another thread would free; the copy is made in
// the batch that goes to the output.
class HandoffEmitSink final : public expr::ScriptEmitSink {
 public:
  explicit HandoffEmitSink(RowBatchHandoff& handoff) : handoff_(handoff) {}

  void emit(const plan::Row& row) override {
    plan::Row& made = handoff_.add_row(row.schema);
    storage_.take_into(made.values, row.size());
    for (std::size_t i = 0; i < row.size(); ++i) plan::assign_copy(made.values[i], row.values[i]);
    if (!handoff_.send_if_full()) throw EmitStopped{};
  }

 private:
  RowBatchHandoff& handoff_;
  plan::RowStorageSource storage_;
};

// The single run of a generator (or of a flow script without input): its rows stream out
// while it runs instead of being gathered first.
asio::awaitable<Result<bool>> run_script_once(bool pass_on, std::shared_ptr<ScriptNode> shared) {
  // The script's thread shares the node state: an aborted task may end before the thread.
  ScriptNode* node = shared.get();
  auto handoff = std::make_shared<RowBatchHandoff>(node->output);
  // However this task ends (downstream gone, aborted), the script's thread is let go.
  struct StopOnExit {
    std::shared_ptr<RowBatchHandoff> handoff;
    ~StopOnExit() { handoff->stop(); }
  } stop_on_exit{handoff};

  struct Ran {
    std::optional<expr::ScriptRowResult> run;  // none: stopped because nobody reads
    std::optional<std::string> interrupted;
  };
  runtime::JoinHandle<Ran> script = runtime::spawn(runtime::run_blocking([node, shared, handoff]() -> Ran {
    HandoffEmitSink sink(*handoff);
    try {
      expr::SequenceHookScope counters(node->counters.get());
      expr::ScriptRowResult run = expr::run_script_row(node->block, plan::new_empty_row(), 0, node->variables,
                                                       node->rules, node->log, &sink, &node->interrupt);
      if (!handoff->flush()) throw EmitStopped{};
      handoff->finish();
      return Ran{std::move(run), std::nullopt};
    } catch (const EmitStopped&) {
      handoff->finish();
      return Ran{};
    } catch (expr::ScriptInterrupted& stop) {
      handoff->finish();
      return Ran{std::nullopt, std::move(stop.message)};
    } catch (...) {
      handoff->finish();
      throw;
    }
  }));

  runtime::TaskResult<Ran> ended = co_await script.join();
  node->stats.rows_out += handoff->delivered();
  if (ended.is_panic()) std::rethrow_exception(ended.fault());
  if (!ended.ok()) throw std::system_error(asio::error::operation_aborted);
  Ran& ran = ended.value();
  if (ran.interrupted) co_return make_error(std::move(*ran.interrupted));
  if (!ran.run) co_return false;
  ScriptWriters writers(*node);
  Result<bool> routed = co_await route_outcome(std::move(*ran.run), pass_on, node, &writers);
  co_await writers.output.flush();
  if (writers.reject) co_await writers.reject->flush();
  co_return routed;
}

void publish_rule_stats(const NodeContext& ctx, const std::vector<expr::RuleStat>& rules) {
  if (rules.empty()) return;
  monitor::NodeRuleStats event{ctx.run_id(), ctx.lane_id(), ctx.node_id(), {}};
  event.rules.reserve(rules.size());
  for (const expr::RuleStat& r : rules) {
    event.rules.push_back({r.label, std::string(expr::expect_action_name(r.action)), r.violations});
  }
  monitor::publish_event(std::move(event));
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_script_node_body(NodeContext ctx, NodePorts ports) {
  const std::string& id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("script {}: {}", id, spec.error()));
  Result<ScriptSettings> settings = read_script_settings(*spec);
  if (!settings) co_return make_error(fmt::format("script {}: {}", id, settings.error()));
  auto shared = std::make_shared<ScriptNode>();
  ScriptNode& node = *shared;
  node.node_id = id;
  auto block = expr::compile_script_block(settings->body, node.rules);
  if (!block) co_return make_error(fmt::format("script {}: {}", id, block.error()));
  node.block = std::move(block).value();

  if (auto it = ports.outputs.find(std::string_view("reject")); it != ports.outputs.end()) {
    node.reject = std::move(it->second);
    ports.outputs.erase(it);
  }
  std::optional<PortSender> output = take_main_output(ports.outputs);
  node.output = output ? std::move(*output) : spawn_drain_channel<plan::Row>();
  node.variables = ctx.variables;
  node.counters = ctx.counters;
  node.interrupt = make_interrupt(ctx);
  const monitor::NodeEventSource source = ctx.source;
  node.log = [source](std::string_view level, std::uint64_t row_num, std::string message) {
    monitor::emit_node_log(source, source.label, level, row_num, std::move(message), "panel");
  };
  const auto started = std::chrono::steady_clock::now();

  const bool generator = settings->generator;
  plan::report_unused_props(*spec, "script", id);
  if (generator && ports.main_input) node.log("warn", 0, std::string(kGeneratorWithInput));

  Result<bool> last = true;
  if (!generator && ports.main_input) {
    last = co_await run_script_on_input(&*ports.main_input, &node);
    // Rows not read yet are dropped; the sending side sees its port closed.
    ports.main_input.reset();
  } else {
    last = co_await run_script_once(false, shared);
  }
  publish_rule_stats(ctx, node.rules);
  if (!last) co_return std::move(last).take_error();

  node.stats.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  monitor::emit_node_completed(ctx.source, node.stats);
  co_return node.stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "script", .shape = PortShape::main_in_whole_outputs, .body = run_script_node_body};
}

}  // namespace velmora::nodes::script
