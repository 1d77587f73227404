#pragma once
// The source_activemq node: subscribes to an ActiveMQ queue or topic over STOMP, collects the
// messages that arrive within its receive window (or up to a maximum count) on one
// connection, and once that connection is closed emits one row per message. A connected input
// can only carry a single parameter row, which is not used.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::source_activemq {

asio::awaitable<Result<monitor::NodeStats>> run_source_activemq(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_activemq
