#pragma once
// The task of one lane: one session, or, for a lane that holds a continuously listening
// source, one session per trigger.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/bridge_ends.h"
#include "engine/lane_session.h"
#include "engine/node_kind.h"
#include "engine/termination_token.h"
#include "plan/plan.h"

namespace velmora::engine {

struct ListeningNode {
  std::size_t index;     // position in the lane's nodes
  ListeningLoop listen;  // the loop of its kind
};

// The first node that listens continuously, looking kind by kind in the order of the kinds
// list, and within a kind in the lane's order.
std::optional<ListeningNode> find_listening_node(const std::vector<plan::NodePlan>& nodes);

asio::awaitable<Result<SessionNodeStats>> run_lane_task(plan::LanePlan lane, std::string run_id,
                                                        TerminationToken token, LaneBridgeEnds bridge_ends);

}  // namespace velmora::engine
