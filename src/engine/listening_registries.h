#pragma once
// Process-wide registries of continuously listening lanes, keyed by "{run id}::{node id}":
// the live directory watchers, the event batch and the remote file group waiting for the
// next session. Each is one map behind its own lock, held for one insertion, removal or sweep.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connectors/remote_file_entry.h"

namespace velmora::engine {

std::string format_node_key(std::string_view run_id, std::string_view node_id);

template <class T>
class KeyedRegistry {
 public:
  // A value already stored under the key is replaced; it is released outside the lock.
  void put(std::string key, T value) {
    std::optional<T> replaced;
    {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = entries_.try_emplace(std::move(key), std::move(value));
      if (!fresh) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
  }
  std::optional<T> take(const std::string& key) {
    std::optional<T> taken;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return std::nullopt;
      taken.emplace(std::move(it->second));
      entries_.erase(it);
    }
    return taken;
  }
  // Removes every entry whose key begins with the prefix.
  void sweep_prefix(std::string_view prefix) {
    std::vector<T> removed;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (std::string_view(it->first).starts_with(prefix)) {
          removed.push_back(std::move(it->second));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  bool contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.count(key) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, T> entries_;
};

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

KeyedRegistry<WatcherOwner>& active_watchers();
KeyedRegistry<std::vector<RawFileEvent>>& watch_subscriptions();

// The batch stored for the node key, or an empty list.
std::vector<RawFileEvent> take_watch_subscription(const std::string& node_key);

// The group of stable remote files found by FTP polling for the next session's source_ftp.
// Not swept at the end of a run: a group no session took waits until it is replaced.
KeyedRegistry<std::vector<connectors::RemoteFileEntry>>& pending_ftp_groups();

// The group stored for the node key, or an empty list.
std::vector<connectors::RemoteFileEntry> take_pending_ftp_files(const std::string& node_key);

}  // namespace velmora::engine
