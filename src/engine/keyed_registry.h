#pragma once
// The process-wide registries that continuously listening kinds keep, keyed by
// "{run id}::{node id}": one map behind its own lock, held for one insertion, removal or sweep.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

}  // namespace velmora::engine
