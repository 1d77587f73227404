/*
 * Keeps the process-wide maps that carry a listening node's watchers, event batches and remote
 * file groups between its trigger loop and its sessions. Taking a batch or group also removes it,
 * so a second take yields an empty list until something new is put.
 */
#include "engine/listening_registries.h"

#include <fmt/format.h>

namespace velmora::engine {

// The run id comes first so that a sweep by prefix can clear one run: "r1::" matches "r1::n2" but
// not "r10::n2".
std::string format_node_key(std::string_view run_id, std::string_view node_id) {
  return fmt::format("{}::{}", run_id, node_id);
}

// Never destroyed: watcher threads and late tasks may still reach them while the process exits.
KeyedRegistry<WatcherOwner>& active_watchers() {
  static auto* registry = new KeyedRegistry<WatcherOwner>();
  return *registry;
}

KeyedRegistry<std::vector<RawFileEvent>>& watch_subscriptions() {
  static auto* registry = new KeyedRegistry<std::vector<RawFileEvent>>();
  return *registry;
}

std::vector<RawFileEvent> take_watch_subscription(const std::string& node_key) {
  return watch_subscriptions().take(node_key).value_or(std::vector<RawFileEvent>{});
}

KeyedRegistry<std::vector<connectors::RemoteFileEntry>>& pending_ftp_groups() {
  static auto* registry = new KeyedRegistry<std::vector<connectors::RemoteFileEntry>>();
  return *registry;
}

std::vector<connectors::RemoteFileEntry> take_pending_ftp_files(const std::string& node_key) {
  return pending_ftp_groups().take(node_key).value_or(std::vector<connectors::RemoteFileEntry>{});
}

}  // namespace velmora::engine
