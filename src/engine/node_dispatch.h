#pragma once
// The one place where a node's kind text becomes running code: NodeStarted, the body picked
// by the exact kind text, the ports the body needs, the refusals when a required port is
// missing, and the body's result passed on unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::engine {

// The definition of a kind of the list, or nullptr for a text that is no kind (compared byte
// for byte). Test kinds are found too.
const NodeKindDefinition* find_node_kind(std::string_view kind);

// Adds a kind outside the table. Only test code calls this, to run plans made of small
// generator, collector and failing kinds.
void register_test_node_kind(std::string kind, PortShape shape, bool requires_input, NodeBody body);

// One attempt of a node. Publishes NodeStarted first; releases every port end it did not
// hand to the body when it returns, on every path.
asio::awaitable<Result<monitor::NodeStats>> run_node(NodeContext ctx);

}  // namespace velmora::engine
