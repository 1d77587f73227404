#pragma once
// The plan of one run as read from the artifact: lanes of nodes joined by edges, with their
// variables, transaction groups, datasets and counters, and the bridges between lanes.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "plan/name_map.h"
#include "plan/value.h"

namespace velmora::plan {

// Lane variables by name; iteration order is unspecified.
using LaneVariables = NameMap<Value>;

struct EdgePlan {
  std::string edge_id;
  std::string source_node;
  std::string source_handle;
  std::string target_node;
  std::string target_handle;
};

struct BridgePlan {
  std::string bridge_id;
  std::string source_lane;
  std::string source_node;
  std::string target_lane;
  std::string target_node;
};

struct TransactionPlan {
  std::string id;
  std::string name;
  std::string mode;  // "xa" makes a two-phase group, anything else a native one
  std::uint64_t timeout = 30;
  std::string on_error;

  bool is_two_phase() const { return mode == "xa"; }
};

struct DatasetPlan {
  std::string name;
  std::string node_id;
};

enum class CounterReset { Run, Session };

struct CounterPlan {
  std::string name;
  std::int64_t step = 1;
  CounterReset reset = CounterReset::Run;
};

struct NodePlan {
  std::string node_id;
  std::string node_type;
  std::string label;
  json::Json config;  // may be null
  json::Json spec;    // null when absent; read_node_spec refuses it then
};

struct LanePlan {
  std::string lane_id;
  std::string label;
  std::vector<NodePlan> nodes;
  std::vector<EdgePlan> edges;
  LaneVariables variables;
  std::vector<TransactionPlan> transactions;
  std::vector<DatasetPlan> datasets;
  std::vector<CounterPlan> counters;
};

struct Plan {
  std::string run_id;
  std::vector<LanePlan> lanes;
  std::vector<BridgePlan> bridges;
};

}  // namespace velmora::plan
