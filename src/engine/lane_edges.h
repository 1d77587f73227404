#pragma once
// The lane's edges as the outcome logic walks them, and the breadth-first walks that find
// the nodes downstream of a node or of one of its output ports.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

struct EdgeRef {
  std::string source_node;
  std::string source_port;
  std::string target_node;
};

using EdgeList = std::vector<EdgeRef>;
using NodeIdSet = std::set<std::string>;

NodeIdSet collect_downstream_of_port(const EdgeList& edges, std::string_view node,
                                     std::string_view port);
NodeIdSet collect_downstream_nodes(const EdgeList& edges, std::string_view node);

}  // namespace velmora::engine
