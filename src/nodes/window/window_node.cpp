/*
 * Runs the window node from its settings to its completion event. run_window checks the settings,
 * has gather_window_input load the entire input into partitions, and then takes the partitions one
 * by one: sort, compute, send. No row leaves before all input has been gathered, so memory has to
 * hold the whole input at first. Errors end the coroutine with a message, while normal ends go
 * through window_completed, including the one where the downstream stops early.
 */
#include "nodes/window/window_node.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diagnostics.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"
#include "expr/sequence_hook.h"
#include "nodes/window/window_functions.h"
#include "nodes/window/window_partitions.h"
#include "nodes/window/window_settings.h"

namespace velmora::nodes::window {

using namespace engine;

namespace {

// `["a", "b"]`: the partition fields as the loading line writes them.
std::string window_quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Also emits the completed event, so it must be called once per run, as the last step before
// returning.
monitor::NodeStats window_completed(const NodeContext& ctx, std::uint64_t rows_in, std::uint64_t rows_out,
                                    NodeClock::time_point start) {
  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_out = rows_out;
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  return stats;
}

// Gathers the input into the partitions: the flow's rows, or a copy of the dataset's rows
// after the flow (when connected) has been read and discarded. Returns the rows gathered.
// The caller's frame owns everything passed by pointer and awaits this one.
asio::awaitable<Result<std::uint64_t>> gather_window_input(NodeContext* context, const WindowProps* p,
                                                           std::optional<PortReceiver>* in,
                                                           WindowPartitions* partitions) {
  NodeContext& ctx = *context;
  const WindowProps& props = *p;
  std::optional<PortReceiver>& input = *in;
  const std::string& id = ctx.node_id();
  std::uint64_t rows = 0;
  // Any source other than "materialize" is read as the flow, unknown values included.
  if (props.data_source != "materialize") {
    if (!input) {
      co_return make_error(
          fmt::format("window {}: no connected input. Connect a flow, or choose a Materialize dataset as source.", id));
    }
    RowBatchReader reader(*input);
    while (co_await reader.next()) {
      for (plan::Row& row : reader.rows()) {
        partitions->add(std::move(row));
        ++rows;
      }
    }
    co_return rows;
  }
  if (props.materialize_name.empty()) {
    co_return make_error(
        fmt::format("window {}: 'Materialize' source without a dataset name. Select it in the panel.", id));
  }
  auto lookup = lookup_dataset_after_input(&input, ctx.datasets, props.materialize_name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::move(found).take_error();
  const DatasetHandle dataset = std::move(*found);
  diag::stderr_line(
      fmt::format("[window] {}: reads the dataset '{}' ({} rows)", id, props.materialize_name, dataset->rows.size()));
  // The dataset stays as it is for its other readers.
  for (const plan::Row& row : dataset->rows) partitions->add(plan::copy_row_with_room(row));
  // Counts the dataset's rows only; rows drained from a connected flow do not show up in the
  // statistics.
  co_return static_cast<std::uint64_t>(dataset->rows.size());
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_window(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("window {}: {}", id, spec.error()));
  auto config = read_window_config(*spec);
  if (!config) co_return make_error(fmt::format("window {}: invalid structured config (windows): {}", id, config.error()));
  const WindowProps props = read_window_props(*spec);
  plan::report_unused_props(*spec, "window", id);
  // Comes before any input is read, so a node without functions fails even when its input is
  // empty.
  if (config->windows.empty()) {
    co_return make_error(fmt::format(
        "window {}: no function configured. Open the Mapping tab and add at least one window function.", id));
  }
  const auto start = NodeClock::now();

  WindowPartitions partitions(props.partition_by);
  auto gather = gather_window_input(&ctx, &props, &ports.main_input, &partitions);
  auto gathered = co_await std::move(gather);
  if (!gathered) co_return std::move(gathered).take_error();
  const std::uint64_t rows_in = *gathered;
  // An empty input ends here, before an unknown function name or a streak without condition could
  // be reported.
  if (rows_in == 0) co_return window_completed(ctx, 0, 0, start);
  if (props.data_source != "materialize") {
    diag::stderr_line(fmt::format("[window] {}: {} rows loaded from the flow ({} partitions by {})", id, rows_in,
                                  props.partition_by.empty() ? "1" : "n", window_quoted_names(props.partition_by)));
  }

  const expr::Variables variables = ctx.variables;
  RowProgressThrottle progress(start, NodeClock::now());
  // Prepared once for all partitions. The entries point into config->windows, so config has to
  // stay alive and unchanged until the loop ends.
  std::vector<PreparedWindow> windows = prepare_window_functions(config->windows);
  RowBatchWriter output(*ports.main_output);
  for (std::size_t k = 0; k < partitions.count(); ++k) {
    std::vector<plan::Row> rows = partitions.take(k);
    // Looks at the first row of the first partition alone, which keeps the warning to one per run;
    // a field lacking just in other rows goes unreported. The front row exists, because a
    // partition is created only when a row is added to it.
    if (k == 0 && !props.order.empty()) {
      const auto missing =
          plan::list_missing_fields(rows.front(), true, props.order, [](const plan::SortKey& key) -> const std::string& {
            return key.name;
          });
      if (!missing.empty()) {
        monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0,
                               fmt::format("Order by: field(s) not found in the rows: {} — they do not affect the order",
                                           fmt::join(missing, ", ")),
                               "panel");
      }
    }
    // Has to precede the computation, since the functions go by row position. Without order keys
    // the rows keep their arrival order.
    if (!props.order.empty()) plan::sort_rows_by_keys(rows, props.order);
    Result<void> computed;
    {
      // The inner block removes the hook as soon as the functions are computed, before the next
      // co_await can suspend this coroutine. The result is declared outside so that it outlives
      // the block.
      expr::SequenceHookScope hook(ctx.counters.get());
      computed = compute_window_functions(rows, windows, variables);
    }
    // The failing partition sends nothing, as its rows are pushed only after all its functions
    // have succeeded.
    if (!computed) {
      // The rows of the partitions already done leave first.
      co_await output.flush();
      co_return std::move(computed).take_error();
    }
    for (plan::Row& row : rows) {
      // A downstream that stopped reading ends the node normally, with the rows it took.
      if (!output.push(std::move(row))) co_return window_completed(ctx, rows_in, output.handed(), start);
      progress.after_row_out(ctx.source, rows_in, output.handed(), 0);
      // Flushing only when the batch is full lets a batch span several small partitions. A false
      // result means the downstream has stopped, and rows_in still reports the whole input.
      if (output.full() && !co_await output.flush()) co_return window_completed(ctx, rows_in, output.handed(), start);
    }
  }
  // Sends the last, partly filled batch. Its result can be ignored, because the node ends either
  // way and handed() is read afterwards.
  co_await output.flush();
  co_return window_completed(ctx, rows_in, output.handed(), start);
}

NodeKindDefinition kind_definition() {
  // Input is optional because a dataset source works without one; gather_window_input itself
  // reports a missing flow when the flow is the source.
  return {.kind = "window", .shape = PortShape::main_in_out_or_drain, .requires_input = false, .body = run_window};
}

}  // namespace velmora::nodes::window
