#pragma once
// The parameters a source node takes from an edge connected into it. Both readers wait until
// the upstream flow has ended, so the source starts its real work only after everything
// upstream has finished sending.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/port_channel.h"
#include "plan/row.h"

namespace velmora::engine {

// No input: no row at once. Otherwise reads the input to its end keeping only the first
// row, closes it, and gives that row, no row when none arrived, or an error naming the kind,
// the node id and the count when more than one did.
asio::awaitable<Result<std::optional<plan::Row>>> read_parameter_row(std::string node_id, std::string node_kind,
                                                                     std::optional<PortReceiver> input);

// No input: no list. Otherwise every row of the input in arrival order, the input closed.
asio::awaitable<std::optional<std::vector<plan::Row>>> read_parameter_rows(std::optional<PortReceiver> input);

}  // namespace velmora::engine
