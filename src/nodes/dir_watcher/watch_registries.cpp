#include "nodes/dir_watcher/watch_registries.h"

#include <fmt/format.h>

namespace velmora::nodes::dir_watcher {

// Never destroyed: watcher threads and late tasks may still reach them while the process exits.
engine::KeyedRegistry<WatcherOwner>& active_watchers() {
  static auto* registry = new engine::KeyedRegistry<WatcherOwner>();
  return *registry;
}

engine::KeyedRegistry<std::vector<RawFileEvent>>& watch_subscriptions() {
  static auto* registry = new engine::KeyedRegistry<std::vector<RawFileEvent>>();
  return *registry;
}

std::vector<RawFileEvent> take_watch_subscription(const std::string& node_key) {
  return watch_subscriptions().take(node_key).value_or(std::vector<RawFileEvent>{});
}

void forget_run(std::string_view run_id) {
  const std::string prefix = fmt::format("{}::", run_id);
  active_watchers().sweep_prefix(prefix);
  watch_subscriptions().sweep_prefix(prefix);
}

}  // namespace velmora::nodes::dir_watcher
