/*
 * Holds one watch per node, which starts pending, is set by signal and is awaited by await_nodes,
 * which gathers the failed ids. The map is filled in the constructor and keeps its entries from
 * then on; signal can be const because it changes the value inside a watch, not the map. The free
 * functions forward to the class.
 */
#include "engine/completion_registry.h"

#include <algorithm>

namespace velmora::engine {

CompletionRegistry::CompletionRegistry(EdgeList edges, const std::vector<std::string>& node_ids,
                                       std::string error_handler_id)
    : edges_(std::move(edges)), error_handler_id_(std::move(error_handler_id)) {
  for (const std::string& id : node_ids) {
    watches_[id] = std::make_shared<runtime::Watch<std::uint8_t>>(kPending);
  }
}

void CompletionRegistry::signal(std::string_view node_id, bool ok) const {
  auto it = watches_.find(std::string(node_id));
  if (it != watches_.end()) it->second->set(ok ? kOk : kFailed);
}

std::uint8_t CompletionRegistry::state(std::string_view node_id) const {
  auto it = watches_.find(std::string(node_id));
  return it == watches_.end() ? kPending : it->second->get();
}

asio::awaitable<std::vector<std::string>> CompletionRegistry::await_nodes(NodeIdSet ids) const {
  std::vector<std::string> failed;
  // Waiting for the nodes in turn takes no longer than the slowest one: a node that ended
  // meanwhile is found no longer pending and is passed without suspending.
  for (const std::string& id : ids) {
    if (!error_handler_id_.empty() && id == error_handler_id_) continue;
    auto it = watches_.find(id);
    if (it == watches_.end()) continue;
    std::shared_ptr<runtime::Watch<std::uint8_t>> watch = it->second;
    // The version read with the state makes the wait see any change after it.
    auto [state, version] = watch->snapshot();
    while (state == kPending) {
      auto next = co_await watch->changed(version);
      state = next.first;
      version = next.second;
    }
    if (state == kFailed) failed.push_back(id);
  }
  // Sorting makes the result independent of the order in which the set is walked.
  std::stable_sort(failed.begin(), failed.end());
  co_return failed;
}

std::shared_ptr<const CompletionRegistry> create_completion_watches(
    EdgeList edges, const std::vector<std::string>& node_ids, std::string error_handler_id) {
  return std::make_shared<const CompletionRegistry>(std::move(edges), node_ids, std::move(error_handler_id));
}

void signal_node_completion(const CompletionRegistry& registry, std::string_view node_id, bool ok) {
  registry.signal(node_id, ok);
}

// The registry comes as a shared pointer so that this coroutine's frame keeps it alive while
// await_nodes is suspended.
asio::awaitable<std::vector<std::string>> await_nodes_completion(
    std::shared_ptr<const CompletionRegistry> registry, NodeIdSet ids) {
  co_return co_await registry->await_nodes(std::move(ids));
}

}  // namespace velmora::engine
