#pragma once
// The ldap_source node: one paged search under a base DN on a bound directory connection, one
// row per entry (its DN, then its attributes) streamed out as the pages arrive. A connected
// input only delays the start until it ends.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::ldap_source {

asio::awaitable<Result<monitor::NodeStats>> run_ldap_source(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::ldap_source
