#include "nodes/transform/transform_node.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "expr/expr_node_reader.h"
#include "plan/merge_plan.h"
#include "plan/node_spec.h"

namespace velmora::nodes::transform {

using namespace engine;
namespace {

constexpr std::uint64_t kProgressEveryRows = 1000;

std::optional<FieldExpr> read_field_expr(const json::Json& element) {
  const json::Json* name = nullptr;
  const json::Json* body = nullptr;
  if (element.is_object()) {
    auto n = element.find("name");
    auto e = element.find("expr");
    if (n == element.end() || e == element.end()) return std::nullopt;
    name = &*n;
    body = &*e;
  } else if (element.is_array() && element.size() == 2) {
    name = &element[0];
    body = &element[1];
  } else {
    return std::nullopt;
  }
  if (!name->is_string()) return std::nullopt;
  auto parsed = expr::parse_expr_node(*body);
  if (!parsed) return std::nullopt;
  return FieldExpr{name->get<std::string>(), std::move(*parsed)};
}

}  // namespace

TransformMode read_transform_mode(const json::Json& config) {
  if (!config.is_object()) return TransformMode::add;
  auto it = config.find("mode");
  if (it == config.end() || !it->is_string()) return TransformMode::add;
  const std::string& mode = it->get_ref<const std::string&>();
  if (mode == "replace") return TransformMode::replace;
  if (mode == "select") return TransformMode::select;
  return TransformMode::add;
}

std::vector<FieldExpr> read_transform_fields(const json::Json& config) {
  std::vector<FieldExpr> fields;
  if (!config.is_object()) return fields;
  auto it = config.find("fields");
  if (it == config.end() || !it->is_array()) return fields;
  for (const json::Json& element : *it) {
    std::optional<FieldExpr> field = read_field_expr(element);
    if (!field) return {};
    fields.push_back(std::move(*field));
  }
  return fields;
}

asio::awaitable<Result<monitor::NodeStats>> run_transform(NodeContext ctx, NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("transform {}: {}", ctx.node_id(), spec.error()));
  // Every prop is reported: the settings live in the spec's config.
  plan::report_unused_props(*spec, "transform", ctx.node_id());

  const TransformMode mode = read_transform_mode(spec->config());
  std::vector<std::string> names;
  std::vector<expr::CompiledExpr> compiled;
  for (const FieldExpr& field : read_transform_fields(spec->config())) {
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
  while (output.open() && co_await input.next()) {
    for (plan::Row& row : input.rows()) {
      ++stats.rows_in;
      // Every field sees the row as it came in, never a value computed beside it.
      {
        expr::EvalContext eval(&variables);
        eval.add_input(expr::kRowInput, row);
        for (std::size_t i = 0; i < compiled.size(); ++i) values[i] = expr::eval_compiled_owned(compiled[i], eval);
      }
      if (mode == TransformMode::select) {
        // The row's storage is kept for the selected fields.
        row.values.clear();
        row.schema = plan::empty_row_schema();
      }
      plan::merge_fields_into_row(merge, row, std::span<plan::Value>(values), keep_existing);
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
