#pragma once
// Verification of a signed artifact: format, engine-version range, designer version, trust
// entry, Ed25519 signature over the canonical manifest, presence of the plan, plan hash.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/json.h"

namespace velmora::admission {

struct VerifiedKey {
  std::string key_id;  // the manifest's keyId as written
  std::string owner;   // the trust entry's owner text, possibly empty
};

// The first failing check gives the refusal text; nothing is printed.
Result<VerifiedKey> verify_artifact(const json::Json& root, const std::vector<json::Json>& trusted_entries);

// "sha256:" + lower-case hex of the canonical plan without its top-level run_id.
std::string compute_plan_hash(const json::Json& plan);

// The owner of the first entry with this keyId (empty when it has no text owner).
std::optional<std::string> find_trust_owner(const std::vector<json::Json>& trusted_entries, std::string_view key_id);

}  // namespace velmora::admission
