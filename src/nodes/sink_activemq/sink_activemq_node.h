#pragma once
// The sink_activemq node: once its input has ended it publishes every row as one STOMP message
// to an ActiveMQ queue or topic, each on a connection of its own, and counts a row as published
// only when the broker's receipt for its SEND comes within five seconds. It reports what was
// published in one summary row. Five failed rows are tolerated; the sixth fails the node.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::sink_activemq {

asio::awaitable<Result<monitor::NodeStats>> run_sink_activemq(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_activemq
