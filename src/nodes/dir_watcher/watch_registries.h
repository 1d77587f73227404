#pragma once
// What a continuously listening dir_watcher keeps between sessions, keyed by
// "{run id}::{node id}": the live watcher and the batch of events waiting for the next session.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/keyed_registry.h"

namespace velmora::nodes::dir_watcher {

// What the directory watcher saw happen. A change of name comes as one of its halves (from,
// to), as both joined (old path, new path), or undivided when the halves could not be told.
enum class RawEventKind : std::uint8_t {
  any,
  access,
  other,
  create,
  modify_any,
  modify_data,
  modify_metadata,
  modify_other,
  rename_any,
  rename_to,
  rename_from,
  rename_both,
  rename_other,
  remove,
};

// One notification of the directory watcher: its kind and the paths it names, in order.
struct RawFileEvent {
  RawEventKind kind = RawEventKind::any;
  std::vector<std::string> paths;
};

// A live watcher is held through an owner whose release stops it.
using WatcherOwner = std::shared_ptr<void>;

engine::KeyedRegistry<WatcherOwner>& active_watchers();
engine::KeyedRegistry<std::vector<RawFileEvent>>& watch_subscriptions();

// The batch stored for the node key, or an empty list.
std::vector<RawFileEvent> take_watch_subscription(const std::string& node_key);

// Drops the watchers and batches of a run that has ended.
void forget_run(std::string_view run_id);

}  // namespace velmora::nodes::dir_watcher
