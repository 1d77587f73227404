#include "nodes/aggregate/aggregate_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diagnostics.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"
#include "expr/sequence_hook.h"
#include "nodes/aggregate/aggregate_groups.h"
#include "nodes/aggregate/aggregate_settings.h"
#include "plan/sort_keys.h"

namespace velmora::nodes::aggregate {

using namespace engine;

asio::awaitable<Result<monitor::NodeStats>> run_aggregate(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("aggregate {}: {}", id, spec.error()));
  auto read = read_aggregate_settings(*spec, id);
  if (!read) co_return make_error(read.error());
  const AggregateSettings settings = std::move(*read);
  if (settings.config.functions.empty()) {
    co_return make_error(
        fmt::format("aggregate {}: no aggregation function. Open the Mapping tab and add at least one.", id));
  }
  const auto start = NodeClock::now();
  const expr::Variables variables = std::move(ctx.variables);
  AggregateGroups groups(settings, variables);
  std::uint64_t rows_in = 0;

  if (settings.data_source == "materialize") {
    if (settings.materialize_name.empty()) {
      co_return make_error(
          fmt::format("aggregate {}: 'Materialize' source without a dataset name. Select it in the panel.", id));
    }
    if (ports.main_input) {
      // The input only says when to read: its rows are not counted.
      RowBatchReader drain(*ports.main_input);
      while (co_await drain.next()) {
      }
      ports.main_input.reset();
    }
    auto lookup = lookup_dataset(ctx.datasets, settings.materialize_name);
    auto found = co_await std::move(lookup);
    if (!found) co_return make_error(found.error());
    const DatasetHandle dataset = std::move(*found);
    diag::stderr_line(fmt::format("[aggregate] {}: reads the dataset '{}' ({} rows)", id, settings.materialize_name,
                                  dataset->rows.size()));
    expr::SequenceHookScope hook(ctx.counters.get());
    for (const plan::Row& row : dataset->rows) groups.add(row);
    rows_in = dataset->rows.size();
  } else {
    if (!ports.main_input) {
      co_return make_error(
          fmt::format("aggregate {}: no connected input. Connect a flow, or choose a Materialize dataset.", id));
    }
    RowBatchReader reader(*ports.main_input);
    while (co_await reader.next()) {
      expr::SequenceHookScope hook(ctx.counters.get());
      for (const plan::Row& row : reader.rows()) groups.add(row);
    }
    rows_in = reader.taken();
    ports.main_input.reset();
  }

  std::vector<plan::Row> result;
  {
    expr::SequenceHookScope hook(ctx.counters.get());
    result = groups.finish();
  }
  const std::vector<plan::SortKey> keys = plan::read_sort_keys(settings.order_by, settings.order_dir);
  if (!result.empty()) {
    const std::vector<std::string> missing =
        plan::list_missing_fields(result.front(), true, keys, [](const plan::SortKey& k) -> const std::string& { return k.name; });
    if (!missing.empty()) {
      monitor::emit_node_log(
          ctx.source, ctx.label(), "warn", 0,
          fmt::format("Order by: field(s) not in the result: {} — they do not affect the order (use the group-by "
                      "fields or the aliases)",
                      fmt::join(missing, ", ")),
          "panel");
    }
  }
  plan::sort_rows_by_keys(result, keys);
  if (settings.limit != 0 && result.size() >= settings.limit) result.resize(settings.limit);
  diag::stderr_line(fmt::format("[aggregate] {}: {} rows → {} groups", id, rows_in, result.size()));

  // A closed output is no failure: the rows left are dropped.
  RowBatchWriter output(*ports.main_output);
  for (plan::Row& row : result) {
    if (!output.push(std::move(row))) break;
    if (output.full() && !co_await output.flush()) break;
  }
  co_await output.flush();

  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_out = output.delivered();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "aggregate", .shape = PortShape::main_in_out_or_drain, .requires_input = false, .body = run_aggregate};
}

}  // namespace velmora::nodes::aggregate
