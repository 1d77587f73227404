#include "nodes/pivot/pivot_node.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"
#include "nodes/pivot/pivot_settings.h"
#include "nodes/pivot/pivot_table.h"

namespace velmora::nodes::pivot {

using namespace engine;

namespace {

// Where the rows of one run go: the pivot table, the rotated rows, or nowhere (an unknown
// mode is reported once the input has been read).
struct PivotRun {
  const PivotConfig& config;
  std::optional<PivotTable> table;
  std::vector<plan::Row> rotated;
  std::uint64_t rows_in = 0;

  void add(const plan::Row& row) {
    ++rows_in;
    if (table) {
      table->add(row);
    } else if (config.pivot_mode == "unpivot") {
      unpivot_row(row, config, rotated);
    }
  }
};

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_pivot(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("pivot {}: {}", id, spec.error()));
  const PivotConfig config = read_pivot_config(*spec, id);
  if (config.pivot_mode == "unpivot" && config.unpivot_columns.empty()) {
    co_return make_error(fmt::format("pivot {}: in unpivot mode, select at least one column to rotate.", id));
  }
  if (config.pivot_mode == "pivot" && (config.pivot_field.empty() || config.value_field.empty())) {
    co_return make_error(fmt::format("pivot {}: in pivot mode, pivot field and value field are required.", id));
  }
  const auto start = NodeClock::now();
  PivotRun run{config, std::nullopt, {}, 0};
  if (config.pivot_mode == "pivot") run.table.emplace(config);

  if (config.data_source == "materialize") {
    if (config.materialize_name.empty()) {
      co_return make_error(
          fmt::format("pivot {}: 'Materialize' source without a dataset name. Select it in the panel.", id));
    }
    if (ports.main_input) {
      RowBatchReader drain(*ports.main_input);
      while (co_await drain.next()) {
      }
      ports.main_input.reset();
    }
    auto lookup = lookup_dataset(ctx.datasets, config.materialize_name);
    auto found = co_await std::move(lookup);
    if (!found) co_return make_error(found.error());
    const DatasetHandle dataset = std::move(*found);
    diag::stderr_line(
        fmt::format("[pivot] {}: reads the dataset '{}' ({} rows)", id, config.materialize_name, dataset->rows.size()));
    for (const plan::Row& row : dataset->rows) run.add(row);
  } else {
    if (!ports.main_input) {
      co_return make_error(
          fmt::format("pivot {}: no connected input. Connect a flow, or choose a Materialize dataset.", id));
    }
    RowBatchReader reader(*ports.main_input);
    while (co_await reader.next()) {
      for (const plan::Row& row : reader.rows()) run.add(row);
    }
    ports.main_input.reset();
  }

  std::vector<plan::Row> result;
  if (run.table) {
    result = run.table->finish();
  } else if (config.pivot_mode == "unpivot") {
    result = std::move(run.rotated);
  } else {
    co_return make_error(fmt::format("pivot {}: unknown mode '{}'", id, config.pivot_mode));
  }

  // A closed output is no failure: the rows left are dropped.
  RowBatchWriter output(*ports.main_output);
  for (plan::Row& row : result) {
    if (!output.push(std::move(row))) break;
    if (output.full() && !co_await output.flush()) break;
  }
  co_await output.flush();

  monitor::NodeStats stats;
  stats.rows_in = run.rows_in;
  stats.rows_out = output.delivered();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "pivot", .shape = PortShape::main_in_out_or_drain, .requires_input = false, .body = run_pivot};
}

}  // namespace velmora::nodes::pivot
