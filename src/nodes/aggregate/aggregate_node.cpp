/*
 * Runs an aggregate node from its settings to its completion event. Settings are checked before
 * any input is read; the rows are then folded into groups batch by batch, and the groups become
 * result rows that are sorted, limited and sent downstream. Setup and read errors end the node
 * early with a message. The whole input has to be read before the first row goes out, since any
 * later row could still change a group.
 */
#include "nodes/aggregate/aggregate_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diagnostics.h"
#include "engine/node_kit.h"
#include "expr/sequence_hook.h"
#include "nodes/aggregate/aggregate_groups.h"
#include "nodes/aggregate/aggregate_settings.h"
#include "nodes/aggregate/whole_input.h"
#include "plan/sort_keys.h"

namespace velmora::nodes::aggregate {

using namespace engine;

asio::awaitable<Result<monitor::NodeStats>> run_aggregate(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("aggregate {}: {}", id, spec.error()));
  auto settings_read = read_aggregate_settings(*spec, id);
  if (!settings_read) co_return make_error(settings_read.error());
  const AggregateSettings settings = std::move(*settings_read);
  if (settings.config.functions.empty()) {
    co_return make_error(
        fmt::format("aggregate {}: no aggregation function. Open the Mapping tab and add at least one.", id));
  }
  const auto start = NodeClock::now();
  // Settings and variables are locals declared before the groups, which keep references to both,
  // so they outlive them in the coroutine frame.
  const expr::Variables variables = std::move(ctx.variables);
  AggregateGroups groups(settings, variables);
  WholeInput source{"aggregate", id, settings.data_source == "materialize", settings.materialize_name,
                    &ports.main_input, ctx.datasets};
  auto counters = ctx.counters;
  auto read = read_whole_input(std::move(source), [&groups, counters](std::span<const plan::Row> rows) {
    // Filters are evaluated inside add and need the hook. Its scope is one batch, so it is gone
    // again whenever the callback returns.
    expr::SequenceHookScope hook(counters.get());
    for (const plan::Row& row : rows) groups.add(row);
  });
  auto gathered = co_await std::move(read);
  if (!gathered) co_return make_error(gathered.error());
  const std::uint64_t rows_in = *gathered;
  // All rows are folded by now, so the input is released before the result is built and sent.
  ports.main_input.reset();

  std::vector<plan::Row> result;
  {
    // The having expression is evaluated in finish, outside the callback above, and needs a hook
    // of its own.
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
  // Cutting after the sort makes the limit keep the leading rows of the order: with 10 groups and
  // a limit of 3, the first 3 sorted rows remain. A limit of 0 keeps everything.
  if (settings.limit != 0 && result.size() >= settings.limit) result.resize(settings.limit);
  diag::stderr_line(fmt::format("[aggregate] {}: {} rows → {} groups", id, rows_in, result.size()));

  auto send = send_whole_result(&*ports.main_output, std::move(result));
  // The count comes from the sending, not from the size of the result, which has been moved away.
  const std::uint64_t rows_out = co_await std::move(send);

  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_out = rows_out;
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "aggregate", .shape = PortShape::main_in_out_or_drain, .requires_input = false, .body = run_aggregate};
}

}  // namespace velmora::nodes::aggregate
