/*
 * Runs one pivot or unpivot over a complete input and sends the result afterwards. The settings
 * are read and checked first, then each row goes through PivotRun, which feeds either the table or
 * the list of rotated rows. Once reading has succeeded, the finished rows are sent in one go and
 * the statistics are emitted.
 */
#include "nodes/pivot/pivot_node.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "nodes/aggregate/whole_input.h"
#include "nodes/pivot/pivot_settings.h"
#include "nodes/pivot/pivot_table.h"

namespace velmora::nodes::pivot {

using namespace engine;

namespace {

// Where the rows of one run go: the pivot table, the rotated rows, or nowhere (an unknown
// mode is reported once the input has been read).
struct PivotRun {
  // A reference, as in the table, so the config must outlive the run; run_pivot declares it first.
  const PivotConfig& config;
  std::optional<PivotTable> table;
  std::vector<plan::Row> rotated;
  std::uint64_t rows_in = 0;

  void add(const plan::Row& row) {
    // Counts every row, even under an unknown mode that stores none of them.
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
  // Both checks come before any input is read, so an incomplete configuration fails early.
  if (config.pivot_mode == "unpivot" && config.unpivot_columns.empty()) {
    co_return make_error(fmt::format("pivot {}: in unpivot mode, select at least one column to rotate.", id));
  }
  if (config.pivot_mode == "pivot" && (config.pivot_field.empty() || config.value_field.empty())) {
    co_return make_error(fmt::format("pivot {}: in pivot mode, pivot field and value field are required.", id));
  }
  const auto start = NodeClock::now();
  PivotRun run{config, std::nullopt, {}, 0};
  // The table exists only in pivot mode, and its presence is what later selects the branch.
  if (config.pivot_mode == "pivot") run.table.emplace(config);

  aggregate::WholeInput source{"pivot", id, config.data_source == "materialize", config.materialize_name,
                               &ports.main_input, ctx.datasets};
  // The callback holds run by reference, which works because run lives in this coroutine until the
  // read has been awaited.
  auto read = aggregate::read_whole_input(std::move(source), [&run](std::span<const plan::Row> rows) {
    for (const plan::Row& row : rows) run.add(row);
  });
  auto gathered = co_await std::move(read);
  if (!gathered) co_return make_error(gathered.error());
  // The input is released before sending starts, as no more rows are needed from it.
  ports.main_input.reset();

  std::vector<plan::Row> result;
  if (run.table) {
    result = run.table->finish();
  } else if (config.pivot_mode == "unpivot") {
    result = std::move(run.rotated);
  } else {
    co_return make_error(fmt::format("pivot {}: unknown mode '{}'", id, config.pivot_mode));
  }

  auto send = aggregate::send_whole_result(&*ports.main_output, std::move(result));
  const std::uint64_t rows_out = co_await std::move(send);

  monitor::NodeStats stats;
  stats.rows_in = run.rows_in;
  stats.rows_out = rows_out;
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "pivot", .shape = PortShape::main_in_out_or_drain, .requires_input = false, .body = run_pivot};
}

}  // namespace velmora::nodes::pivot
