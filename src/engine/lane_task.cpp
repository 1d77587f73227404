#include "engine/lane_task.h"

#include "engine/node_kind.h"

namespace velmora::engine {

std::optional<ListeningNode> find_listening_node(const std::vector<plan::NodePlan>& nodes) {
  for (const NodeKindDefinition& kind : node_kinds()) {
    if (!kind.listens_continuously) continue;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].node_type == kind.kind && kind.listens_continuously(nodes[i].spec)) {
        return ListeningNode{i, kind.listen};
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<SessionNodeStats>> run_lane_task(plan::LanePlan lane, std::string run_id,
                                                        TerminationToken token, LaneBridgeEnds bridge_ends) {
  if (std::optional<ListeningNode> found = find_listening_node(lane.nodes)) {
    // Sessions of a listening lane run without the lane's bridge ends; released now, their
    // partners in other lanes end with their own errors instead of waiting for this lane.
    bridge_ends = LaneBridgeEnds{};
    ListeningLane listening{std::move(lane), std::move(run_id), std::move(token), found->index};
    co_return co_await found->listen(std::move(listening));
  }
  co_return co_await run_lane_session(std::move(run_id), std::move(lane), std::move(bridge_ends), std::move(token));
}

}  // namespace velmora::engine
