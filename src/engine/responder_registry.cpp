/*
 * Keeps running responders by name and lets other code swap the headers their listeners answer
 * with. One mutex guards the table and another, inside SharedHeaderMap, guards the headers;
 * store_headers takes them in that order, registry first. Entries and maps being replaced or
 * removed are moved out under the lock and destroyed after it.
 */
#include "engine/responder_registry.h"

#include <utility>

namespace velmora::engine {

HeaderMap SharedHeaderMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

void SharedHeaderMap::replace(HeaderMap headers) {
  HeaderMap old;
  {
    std::lock_guard lock(mutex_);
    old.swap(headers_);
    // After the swap headers_ is empty, so this assignment has no old strings to free while
    // readers wait for the lock.
    headers_ = std::move(headers);
  }
}

void ResponderRegistry::insert(std::string name, ResponderEntry entry) {
  std::optional<ResponderEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = entries_.try_emplace(std::move(name));
    // For a name already present try_emplace leaves the old entry untouched, so it is moved out
    // before the next line overwrites it.
    if (!fresh) replaced.emplace(std::move(it->second));
    it->second = std::move(entry);
  }
  // Dropped outside the lock: releasing the stop sender wakes the old listener.
}

void ResponderRegistry::remove(std::string_view name) {
  std::optional<ResponderEntry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

std::shared_ptr<SharedHeaderMap> ResponderRegistry::headers_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  // The caller shares ownership, so the map stays alive even if the entry is removed afterwards.
  return it == entries_.end() ? nullptr : it->second.headers;
}

void ResponderRegistry::store_headers(std::string_view name, HeaderMap headers) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.headers) return;
  it->second.headers->replace(std::move(headers));
}

ResponderRegistry& responder_registry() {
  static ResponderRegistry* registry = new ResponderRegistry();
  return *registry;
}

void store_named_text_map(std::string name, HeaderMap headers) {
  responder_registry().store_headers(name, std::move(headers));
}

}  // namespace velmora::engine
