#include "nodes/transform/transform_node.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "engine/ordered_batch_jobs.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "plan/merge_plan.h"
#include "plan/node_spec.h"
#include "runtime/runtime.h"

namespace velmora::nodes::transform {

using namespace engine;
namespace {

constexpr std::uint64_t kProgressEveryRows = 1000;

// The computed fields of one row, as a copyable unit: batches computed at once take a copy
// each, which shares the expressions and variables and keeps its own merge plan and context.
class FieldComputer {
 public:
  FieldComputer(std::shared_ptr<const std::vector<expr::CompiledExpr>> compiled,
                std::shared_ptr<const expr::Variables> variables, std::vector<std::string> names,
                TransformMode mode)
      : compiled_(std::move(compiled)),
        variables_(std::move(variables)),
        merge_(std::move(names)),
        mode_(mode),
        values_(compiled_->size()),
        eval_(variables_.get()) {
    // One context for the whole run, pointed at each row in turn.
    eval_.add_input(expr::kRowInput, no_row());
  }

  void operator()(plan::Row& row) {
    eval_.rebind_input(0, row);
    const std::vector<expr::CompiledExpr>& compiled = *compiled_;
    auto evaluate = [&compiled, this](std::size_t i) { return expr::eval_compiled_owned(compiled[i], eval_); };
    // Every field sees the row as it came in, never a value computed beside it: fields the
    // row lacks are made straight into its spare room, where no name of the row points.
    if (mode_ != TransformMode::select && merge_.only_appends(row)) {
      merge_.append_fields(row, evaluate);
      return;
    }
    for (std::size_t i = 0; i < compiled.size(); ++i) values_[i] = evaluate(i);
    if (mode_ == TransformMode::select) {
      // The row's storage is kept for the selected fields.
      row.values.clear();
      row.schema = plan::empty_row_schema();
    }
    plan::merge_fields_into_row(merge_, row, std::span<plan::Value>(values_), mode_ == TransformMode::add);
  }

 private:
  static const plan::Row& no_row() {
    static const plan::Row row;
    return row;
  }

  std::shared_ptr<const std::vector<expr::CompiledExpr>> compiled_;
  std::shared_ptr<const expr::Variables> variables_;
  plan::MergePlan merge_;
  TransformMode mode_;
  std::vector<plan::Value> values_;
  expr::EvalContext eval_;
};

// Where batches are computed at once: the runtime's threads, when there are several and the
// fields depend on nothing but their row.
struct ParallelRoom {
  asio::any_io_executor executor;
  std::size_t batches = 0;  // 0: one batch at a time, on the node's own task
};
ParallelRoom parallel_room(const std::vector<expr::CompiledExpr>& compiled) {
  runtime::Runtime* rt = runtime::Runtime::current_or_null();
  if (rt == nullptr) return {};
  return {rt->executor(), batch_jobs_at_once(compiled, batch_job_threads(rt->worker_count()))};
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_transform(NodeContext ctx, NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("transform {}: {}", ctx.node_id(), spec.error()));
  const TransformSettings settings = read_transform_settings(*spec);
  // Every prop is reported: the settings live in the spec's config.
  plan::report_unused_props(*spec, "transform", ctx.node_id());

  std::vector<std::string> names;
  auto compiled = std::make_shared<std::vector<expr::CompiledExpr>>();
  for (const FieldExpr& field : settings.fields) {
    names.push_back(field.name);
    compiled->push_back(expr::compile_expr(field.expr));
  }
  // Expressions see the variables as they were when the node started.
  auto variables = std::make_shared<const expr::Variables>(std::move(ctx.variables));
  const ParallelRoom room = parallel_room(*compiled);
  FieldComputer compute(compiled, std::move(variables), std::move(names), settings.mode);
  const auto start = NodeClock::now();

  monitor::NodeStats stats;
  RowBatchReader input(*ports.main_input);
  RowBatchWriter output(*ports.main_output);
  // Rows already computed never wait for a slow input.
  input.flush_before_waiting(output);
  // A batch is computed elsewhere only while another waits behind it: a node that keeps up
  // with its input computes its rows itself, one batch at a time, as it always did. Once
  // batches are out, every later one follows them, so the rows leave in the order they came.
  std::optional<OrderedBatchJobs<FieldComputer>> jobs;
  if (room.batches > 0) jobs.emplace(room.executor, compute, room.batches);
  std::vector<RowBatch> spare_batches;
  auto give_input_batch = [&jobs, &input, &spare_batches] {
    RowBatch batch;
    if (!spare_batches.empty()) {
      batch = std::move(spare_batches.back());
      spare_batches.pop_back();
    } else {
      batch.reserve(kRowBatch);
    }
    std::swap(batch, input.rows());
    jobs->give(std::move(batch));
  };
  while (output.open()) {
    std::shared_ptr<BatchJob> job;
    if (!jobs || jobs->pending() == 0) {
      if (!co_await input.next()) break;
      if (jobs && input.port().queued() > 0) give_input_batch();
    }
    if (jobs && jobs->pending() > 0) {
      bool ended = false;
      while (jobs->has_room() && input.try_next(ended)) give_input_batch();
      if (output.held() > 0 && !jobs->oldest_finished()) (void)co_await output.flush();
      job = co_await jobs->take_oldest();
    }
    // The rows computed elsewhere, up to a failure, or the input's batch computed here.
    std::span<plan::Row> rows = job ? std::span<plan::Row>(job->rows).first(job->done_rows)
                                    : std::span<plan::Row>(input.rows());
    for (plan::Row& row : rows) {
      ++stats.rows_in;
      if (!job) compute(row);
      if (!output.push(std::move(row))) break;
      if (output.full()) {
        if (!co_await output.flush()) break;
        stats.rows_out = output.delivered();
      }
      if (stats.rows_in % kProgressEveryRows == 0) {
        monitor::emit_node_progress(ctx.source, stats.rows_in, stats.rows_out, 0,
                                    rows_per_second(stats.rows_in, start));
      }
    }
    stats.rows_out = output.delivered();
    if (job) {
      if (job->failure) std::rethrow_exception(job->failure);
      job->rows.clear();
      spare_batches.push_back(std::move(job->rows));
    }
  }
  co_await output.flush();
  stats.rows_out = output.delivered();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "transform", .shape = PortShape::main_in_out_or_drain, .requires_input = true, .body = run_transform};
}

}  // namespace velmora::nodes::transform
