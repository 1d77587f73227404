#include "nodes/transform/transform_node.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/node_helpers.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "plan/merge_plan.h"
#include "plan/node_spec.h"

namespace velmora::nodes::transform {

using namespace engine;
namespace {

constexpr std::size_t kBatchRows = 64;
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
  PortReceiver& input = *ports.main_input;
  PortSender& output = *ports.main_output;
  std::vector<plan::Row> incoming;
  RowBatch buffer;
  bool output_open = true;
  while (output_open) {
    incoming.clear();
    std::size_t received = co_await input.receive_many(incoming, kBatchRows - buffer.size());
    if (received == 0) break;
    for (std::size_t i = 0; i < received && output_open; ++i) {
      plan::Row& row = incoming[i];
      ++stats.rows_in;
      // Every field sees the row as it came in, never a value computed beside it.
      std::vector<plan::Value> values;
      values.reserve(compiled.size());
      {
        expr::EvalContext eval(&variables);
        eval.add_input(expr::kRowInput, row);
        for (const expr::CompiledExpr& e : compiled) values.push_back(expr::eval_compiled_owned(e, eval));
      }
      if (mode == TransformMode::select) row = plan::new_empty_row();
      plan::merge_fields_into_row(merge, row, std::move(values), keep_existing);
      buffer.push_back(std::move(row));
      // Rows already computed never wait for a slow input: the buffer leaves as soon as
      // nothing more is waiting (rows taken with this one count as waiting).
      if (buffer.size() >= kBatchRows || (i + 1 == received && input.queued() == 0)) {
        const std::size_t n = buffer.size();
        SendStatus sent = co_await send_batch(std::move(buffer), output);
        buffer.clear();
        if (sent == SendStatus::sent) {
          stats.rows_out += n;
        } else {
          output_open = false;
        }
      }
      if (stats.rows_in % kProgressEveryRows == 0) {
        monitor::emit_node_progress(ctx.source, stats.rows_in, stats.rows_out, 0,
                                    rows_per_second(stats.rows_in, start));
      }
    }
  }
  if (output_open && !buffer.empty()) {
    const std::size_t n = buffer.size();
    SendStatus sent = co_await send_batch(std::move(buffer), output);
    if (sent == SendStatus::sent) stats.rows_out += n;
  }
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "transform", .shape = PortShape::main_in_out_or_drain, .requires_input = true, .body = run_transform};
}

}  // namespace velmora::nodes::transform
