#pragma once
// The source_activemq node: subscribes to an ActiveMQ queue or topic over STOMP and, on one
// connection, turns the messages that arrive within its receive window (or up to a maximum
// count) into rows as they come, acknowledging each to the broker only once the output has
// taken its row. A connected input can only carry a single parameter row, which is not used.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::source_activemq {

asio::awaitable<Result<monitor::NodeStats>> run_source_activemq(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_activemq
