/*
 * Finds the nodes downstream of a node or port in two steps: the direct targets seed a queue, then
 * walk_from follows edges from any port. The start node is absent from the result unless a cycle
 * leads back to it: with A→B and B→A, the walk from A gives {A, B}.
 */
#include "engine/lane_edges.h"

#include <deque>

namespace velmora::engine {
namespace {

// Ids in the queue must already be in found. Since only a first insertion queues a node, cycles
// end; each node taken scans the whole edge list.
void walk_from(const EdgeList& edges, std::deque<std::string> queue, NodeIdSet& found) {
  while (!queue.empty()) {
    std::string from = std::move(queue.front());
    queue.pop_front();
    for (const EdgeRef& e : edges) {
      if (e.source_node == from && found.insert(e.target_node).second) queue.push_back(e.target_node);
    }
  }
}

}  // namespace

NodeIdSet collect_downstream_of_port(const EdgeList& edges, std::string_view node,
                                     std::string_view port) {
  NodeIdSet found;
  std::deque<std::string> queue;
  for (const EdgeRef& e : edges) {
    if (e.source_node == node && e.source_port == port && found.insert(e.target_node).second) {
      queue.push_back(e.target_node);
    }
  }
  walk_from(edges, std::move(queue), found);
  return found;
}

NodeIdSet collect_downstream_nodes(const EdgeList& edges, std::string_view node) {
  // The union over every port of the node is the walk from all its direct targets.
  NodeIdSet found;
  std::deque<std::string> queue;
  for (const EdgeRef& e : edges) {
    if (e.source_node == node && found.insert(e.target_node).second) queue.push_back(e.target_node);
  }
  walk_from(edges, std::move(queue), found);
  return found;
}

}  // namespace velmora::engine
