#pragma once
// The filter node: every row to the output port of the first condition it satisfies, else to
// "reject". In the mode "ordered_wait" the first branch streams and each later branch is held
// back until the nodes downstream of the branch before it have completed.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/lane_edges.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "nodes/filter/filter_settings.h"

namespace velmora::nodes::filter {

asio::awaitable<Result<monitor::NodeStats>> run_filter(engine::NodeContext ctx, engine::NodePorts ports);

// Per branch, the nodes downstream of its port that can be awaited: those that neither a
// later branch nor "reject" also feeds. Prints a warning for each branch but the last that
// shares nodes with them.
std::vector<engine::NodeIdSet> plan_ordered_branches(const engine::EdgeList& edges, const std::string& node_id,
                                                     const std::vector<FilterCondition>& conditions);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::filter
