#pragma once
// The process-wide registry of running webhook responders, keyed by node id. The responder
// body inserts its entry when its listener starts and removes it when the node ends; the
// header map of an entry is what the listener answers every request with, and node bodies
// replace it whole through store_named_text_map.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "plan/name_map.h"

namespace velmora::engine {

using HeaderMap = std::map<std::string, std::string>;

// A header map shared between the registry and a responder's listener.
class SharedHeaderMap {
 public:
  // The map as it is now; the listener takes one per request.
  HeaderMap snapshot() const;
  void replace(HeaderMap headers);

 private:
  mutable std::mutex mutex_;
  HeaderMap headers_;
};

struct ResponderEntry {
  // Released when the entry is dropped: the listener waiting on its receiver then stops.
  std::shared_ptr<runtime::OneshotSender<runtime::Unit>> stop;
  // Whatever the listener shares with the responder body; this registry never looks into it.
  std::shared_ptr<void> listener_state;
  std::shared_ptr<SharedHeaderMap> headers = std::make_shared<SharedHeaderMap>();
};

class ResponderRegistry {
 public:
  // Registers the entry under the name; an entry already there is replaced and dropped,
  // which stops its listener.
  void insert(std::string name, ResponderEntry entry);
  // Removes (and drops) the entry under the name, if any.
  void remove(std::string_view name);
  // The header map of the entry under the name, or null.
  std::shared_ptr<SharedHeaderMap> headers_of(std::string_view name) const;
  // Replaces the header map of the entry under the name; without such an entry the map is
  // dropped and nothing changes.
  void store_headers(std::string_view name, HeaderMap headers);

 private:
  mutable std::mutex mutex_;
  plan::NameMap<ResponderEntry> entries_;
};

// The one registry of the process, created on first use and never destroyed.
ResponderRegistry& responder_registry();

// responder_registry().store_headers(name, headers). Holds the registry lock and then the
// entry's map lock for one swap; never waits otherwise.
void store_named_text_map(std::string name, HeaderMap headers);

}  // namespace velmora::engine
