#pragma once
// The input of a node that works on its whole input at once (aggregate, pivot): the rows of
// its main input, or, with the dataset source, the rows of a lane dataset read once the main
// input (then only a start signal, its rows discarded) has ended. And the sending of the
// result afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/dataset_registry.h"
#include "engine/port_channel.h"
#include "plan/row.h"

namespace velmora::nodes::aggregate {

struct WholeInput {
  std::string kind;  // names the node in messages: "{kind} {id}: ..." and "[{kind}] {id}: ..."
  std::string node_id;
  bool from_dataset = false;  // `dataSource` "materialize"
  std::string dataset_name;   // `materializeName`
  std::optional<engine::PortReceiver>* input = nullptr;  // the main input (empty when not connected)
  std::shared_ptr<engine::DatasetRegistry> datasets;
};

// Hands every row to `take`, a batch at a time, and gives the number of rows (the dataset's in
// dataset mode). Fails with the node's messages for a missing dataset name or a missing input,
// and with the lookup's own message for a dataset that cannot be read.
asio::awaitable<Result<std::uint64_t>> read_whole_input(WholeInput source,
                                                        std::function<void(std::span<const plan::Row>)> take);

// Sends the rows in order; a closed output drops the rest, which is no failure. Gives the rows
// the output took.
asio::awaitable<std::uint64_t> send_whole_result(engine::PortSender* output, std::vector<plan::Row> rows);

}  // namespace velmora::nodes::aggregate
