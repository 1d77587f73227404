#pragma once
// The data-quality node: every row of its input checked against the rules, repaired where a
// rule says how, scored per quality dimension and passed on with its result member, in
// arrival order. No row is dropped or routed elsewhere.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::data_quality {

asio::awaitable<Result<monitor::NodeStats>> run_data_quality(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::data_quality
