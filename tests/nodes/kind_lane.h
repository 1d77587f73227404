#pragma once
// The lane around one node of the kind under test: the node into a collector "c" (unless
// told to leave its output unconnected), fed by a row source when input rows are given; its props as a base with members laid over them; and
// the messages of its panel logs at one level.
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_test_kit.h"
#include "monitor/monitor_event.h"

namespace velmora::engine::test {

inline json::Json with_members(json::Json base, const json::Json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

inline plan::LanePlan kind_lane(const std::string& id, const std::string& kind, json::Json props,
                                json::Json rows = nullptr, bool with_output = true) {
  std::vector<plan::NodePlan> nodes{node(id, kind, json::Json::object(), json::Json{{"props", std::move(props)}})};
  std::vector<plan::EdgePlan> edges;
  if (with_output) {
    nodes.push_back(node("c", "test_collector"));
    edges.push_back(edge(id, "output", "c", "input"));
  }
  if (!rows.is_null()) {
    nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
    edges.push_back(edge("src", "output", id, "input"));
  }
  return lane("L", std::move(nodes), std::move(edges));
}

inline std::vector<std::string> log_messages(const std::vector<monitor::NodeLog>& logs, const std::string& level) {
  std::vector<std::string> found;
  for (const monitor::NodeLog& e : logs)
    if (e.level == level) found.push_back(e.message);
  return found;
}

}  // namespace velmora::engine::test
