#pragma once
// Links between lanes: one per bridge of the plan, its two ends handed to the first
// bridge_out and bridge_in nodes (in lane order, then node order) whose config names it.
#include <vector>

#include "engine/bridge_ends.h"
#include "plan/plan.h"

namespace velmora::engine {

// The ends of every lane, in the plan's lane order. Ends no node claims are released at
// once, so a partner sees the link closed instead of waiting for the run to end.
std::vector<LaneBridgeEnds> build_bridge_links(const std::vector<plan::BridgePlan>& bridges,
                                               const std::vector<plan::LanePlan>& lanes);

}  // namespace velmora::engine
