#pragma once
// The typed reader of the plan text. It checks shape and types only (not that identifiers
// are unique or that edges name existing nodes). Every error ends with
// " at line {} column {}".
#include <string_view>

#include "base/result.h"
#include "base/json.h"
#include "plan/plan.h"

namespace velmora::plan {

Result<Plan> parse_plan(std::string_view text);

// Single records read at the reader's current position, for callers that walk the plan
// themselves.
Result<LanePlan> parse_lane_plan(json::PullReader& reader);
Result<BridgePlan> parse_bridge_plan(json::PullReader& reader);
// A `variables` object: each member through lane_variable_from_json; a name given twice
// keeps its last value.
Result<LaneVariables> read_lane_variables(json::PullReader& reader);

}  // namespace velmora::plan
