#pragma once
// The machine's runtime profile: which node kinds artifacts may use here and whether only
// the secrets an artifact declares may be resolved. Strict: an unknown key is an error, so
// a profile written for a newer runner is refused rather than half applied.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::admission {

struct NodeTypePolicy {
  std::optional<std::set<std::string>> allowed;  // absent: no allow-list
  std::set<std::string> denied;

  // Denied first; a present allow-list (even empty) admits only its kinds.
  bool refuses(std::string_view kind) const;
};

struct RuntimeProfile {
  std::optional<std::string> path;  // present when read from a file
  std::optional<std::string> description;
  NodeTypePolicy policy;
  bool only_declared = false;
};

// The node kinds this runner knows, the vocabulary of a profile's lists.
bool is_known_node_kind(std::string_view kind);

// --profile, else VELMORA_RUNTIME_PROFILE (trimmed, not blank), both required; else the
// optional home/.velmora/runtime.json.
Result<RuntimeProfile> load_runtime_profile(const std::optional<std::string>& path);
Result<RuntimeProfile> parse_runtime_profile(const std::string& path, bool required);

}  // namespace velmora::admission
