#include "nodes/transform/transform_node.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "plan/merge_plan.h"
#include "plan/node_spec.h"

namespace velmora::nodes::transform {

using namespace engine;
namespace {

constexpr std::uint64_t kProgressEveryRows = 1000;

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_transform(NodeContext ctx, NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("transform {}: {}", ctx.node_id(), spec.error()));
  const TransformSettings settings = read_transform_settings(*spec);
  // Every prop is reported: the settings live in the spec's config.
  plan::report_unused_props(*spec, "transform", ctx.node_id());

  const TransformMode mode = settings.mode;
  std::vector<std::string> names;
  std::vector<expr::CompiledExpr> compiled;
  for (const FieldExpr& field : settings.fields) {
    names.push_back(field.name);
    compiled.push_back(expr::compile_expr(field.expr));
  }
  plan::MergePlan merge(std::move(names));
  // Expressions see the variables as they were when the node started.
  const expr::Variables variables = std::move(ctx.variables);
  const bool keep_existing = mode == TransformMode::add;
  const auto start = NodeClock::now();

  monitor::NodeStats stats;
  RowBatchReader input(*ports.main_input);
  RowBatchWriter output(*ports.main_output);
  // Rows already computed never wait for a slow input.
  input.flush_before_waiting(output);
  std::vector<plan::Value> values(compiled.size());
  // One context for the whole run, pointed at each row in turn.
  const plan::Row no_row;
  expr::EvalContext eval(&variables);
  eval.add_input(expr::kRowInput, no_row);
  auto evaluate = [&compiled, &eval](std::size_t i) { return expr::eval_compiled_owned(compiled[i], eval); };
  // Fields of the usual shapes read their operands straight from the row: the context is
  // pointed at the row only when another field needs it.
  std::vector<std::optional<expr::RowKernel>> kernels;
  for (const expr::CompiledExpr& e : compiled) kernels.push_back(expr::RowKernel::of(e));
  const bool all_kernels = std::all_of(kernels.begin(), kernels.end(), [](const auto& k) { return k.has_value(); });
  while (output.open() && co_await input.next()) {
    for (plan::Row& row : input.rows()) {
      ++stats.rows_in;
      // Every field sees the row as it came in, never a value computed beside it: fields the
      // row lacks are made straight into its spare room, where no name of the row points.
      if (mode != TransformMode::select && merge.only_appends(row)) {
        if (!all_kernels) eval.rebind_input(0, row);
        merge.append_fields(row, [&](std::size_t i, std::vector<plan::Value>& out) {
          if (kernels[i]) {
            kernels[i]->append(row, out);
          } else {
            expr::append_compiled_value(compiled[i], eval, out);
          }
        });
      } else {
        eval.rebind_input(0, row);
        for (std::size_t i = 0; i < compiled.size(); ++i) values[i] = evaluate(i);
        if (mode == TransformMode::select) {
          // The row's storage is kept for the selected fields.
          row.values.clear();
          row.schema = plan::empty_row_schema();
        }
        plan::merge_fields_into_row(merge, row, std::span<plan::Value>(values), keep_existing);
      }
      // The row stays in the input's batch when nobody reads the output: it is given back there.
      if (!output.pass(row)) break;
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
