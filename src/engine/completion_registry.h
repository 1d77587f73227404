#pragma once
// Completion watches of a lane session's nodes: a node task signals ok or failed when it
// ends, and nodes that act after their downstream has finished wait for them here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/lane_edges.h"
#include "runtime/watch.h"

namespace velmora::engine {

class CompletionRegistry {
 public:
  static constexpr std::uint8_t kFailed = 0;
  static constexpr std::uint8_t kOk = 1;
  static constexpr std::uint8_t kPending = 2;

  // Every watch pending; a repeated id replaces the earlier watch. The lane's error handler
  // is never waited for: it ends only after every node that may still send it an error row,
  // the waiting node included.
  CompletionRegistry(EdgeList edges, const std::vector<std::string>& node_ids,
                     std::string error_handler_id = {});

  const EdgeList& edges() const { return edges_; }
  void signal(std::string_view node_id, bool ok) const;
  // The ids whose node ended failed, sorted by bytes; ids without a watch are skipped.
  asio::awaitable<std::vector<std::string>> await_nodes(NodeIdSet ids) const;
  // The state now (kPending when unknown); for reports and tests.
  std::uint8_t state(std::string_view node_id) const;

 private:
  EdgeList edges_;
  std::string error_handler_id_;
  std::unordered_map<std::string, std::shared_ptr<runtime::Watch<std::uint8_t>>> watches_;
};

std::shared_ptr<const CompletionRegistry> create_completion_watches(
    EdgeList edges, const std::vector<std::string>& node_ids, std::string error_handler_id = {});
void signal_node_completion(const CompletionRegistry& registry, std::string_view node_id, bool ok);
asio::awaitable<std::vector<std::string>> await_nodes_completion(
    std::shared_ptr<const CompletionRegistry> registry, NodeIdSet ids);

}  // namespace velmora::engine
