/*
 * Drains a source node's optional input port to its end, batch by batch, and turns what arrived
 * into parameters. One reader accepts at most a single row and fails on more; the other keeps the
 * whole list.
 */
#include "engine/parameter_row.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace velmora::engine {

asio::awaitable<Result<std::optional<plan::Row>>> read_parameter_row(std::string node_id, std::string node_kind,
                                                                     std::optional<PortReceiver> input) {
  std::optional<plan::Row> first;
  if (!input) co_return first;
  std::uint64_t count = 0;
  // Later rows are only counted, so an oversized upstream costs no memory.
  RowBatch batch;
  for (;;) {
    batch.clear();
    auto receive = input->receive_many(batch, kRowBatch);
    const std::size_t n = co_await std::move(receive);
    if (n == 0) break;
    // Runs for the first non-empty batch, while count is still 0. Batches of 256 and 44 rows keep
    // the very first row and end with a count of 300, which then becomes the error.
    if (count == 0) first = std::move(batch.front());
    count += n;
  }
  input.reset();
  if (count > 1) {
    co_return make_error(fmt::format(
        "{} {}: {} rows arrived on the input, but a source node is configured with a SINGLE parameter row. "
        "Reduce the upstream flow to one row (for example with an aggregate or a filter), or disconnect the "
        "edge and configure the node from the panel.",
        node_kind, node_id, count));
  }
  co_return first;
}

asio::awaitable<std::optional<std::vector<plan::Row>>> read_parameter_rows(std::optional<PortReceiver> input) {
  if (!input) co_return std::nullopt;
  std::vector<plan::Row> rows;
  for (;;) {
    auto receive = input->receive_many(rows, kRowBatch);
    if (co_await std::move(receive) == 0) break;
  }
  input.reset();
  // An input that ended without rows gives an empty list, distinct from the nullopt of an
  // unconnected one.
  co_return rows;
}

}  // namespace velmora::engine
