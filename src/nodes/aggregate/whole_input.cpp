/*
 * Collects the input for a node that can only work once it has everything, and sends the finished
 * rows on. read_whole_input passes rows to the caller's callback from either the flow or a stored
 * dataset; the caller builds its result and then gives it to send_whole_result.
 */
#include "nodes/aggregate/whole_input.h"

#include <utility>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/node_kit.h"

namespace velmora::nodes::aggregate {

asio::awaitable<Result<std::uint64_t>> read_whole_input(WholeInput source,
                                                        std::function<void(std::span<const plan::Row>)> take) {
  if (source.from_dataset) {
    if (source.dataset_name.empty()) {
      co_return make_error(fmt::format("{} {}: 'Materialize' source without a dataset name. Select it in the panel.",
                                       source.kind, source.node_id));
    }
    // The input only says when to read: its rows are not counted.
    auto lookup = engine::lookup_dataset_after_input(source.input, source.datasets, source.dataset_name);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::move(found).take_error();
    const engine::DatasetHandle dataset = std::move(*found);
    diag::stderr_line(fmt::format("[{}] {}: reads the dataset '{}' ({} rows)", source.kind, source.node_id,
                                  source.dataset_name, dataset->rows.size()));
    // The whole dataset goes over in one call, so an empty dataset still calls `take` once with an
    // empty span, while an empty flow never calls it.
    take(dataset->rows);
    co_return static_cast<std::uint64_t>(dataset->rows.size());
  }
  // `input` itself must not be null here; an empty optional behind it is what means not connected.
  if (!*source.input) {
    co_return make_error(fmt::format("{} {}: no connected input. Connect a flow, or choose a Materialize dataset.",
                                     source.kind, source.node_id));
  }
  engine::RowBatchReader reader(**source.input);
  while (co_await reader.next()) take(reader.rows());
  co_return reader.taken();
}

asio::awaitable<std::uint64_t> send_whole_result(engine::PortSender* output, std::vector<plan::Row> rows) {
  engine::RowBatchWriter writer(*output);
  for (plan::Row& row : rows) {
    if (!writer.push(std::move(row))) break;
    if (writer.full() && !co_await writer.flush()) break;
  }
  // Sends the last, partly filled batch, and must come before delivered() is read.
  co_await writer.flush();
  co_return writer.delivered();
}

}  // namespace velmora::nodes::aggregate
