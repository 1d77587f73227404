/*
 * Checks a signed artifact step by step and returns the signing key's id and owner, or the first
 * refusal. Format and version checks come first, then the trust entry named by the manifest
 * supplies the public key for the signature, and only then is the plan hashed and compared. That
 * order carries the proof: the signature vouches for the manifest, and the manifest's planHash
 * vouches for the plan. compute_plan_hash is also what the signing side uses, so both must agree
 * on its exact input.
 */
#include "admission/artifact_verification.h"

#include "base/digest.h"
#include "admission/ed25519.h"
#include "admission/engine_version.h"
#include "admission/trust_store.h"
#include "base/base64.h"

namespace velmora::admission {
using json::Json;

namespace {

std::optional<std::string> manifest_text(const Json& manifest, std::string_view name) {
  return get_json_string_field(manifest, name);
}

// Any malformed input, be it bad base64 or a wrong length, counts as an invalid signature and not
// as a separate error. The caller must already have made sure that root["sig"] is a text, since it
// is read here without a check.
bool signature_valid(const Json& entry, const Json& root, const Json& manifest) {
  auto public_key = base64::decode_strict(get_json_string_field(entry, "publicKey").value_or(""));
  if (!public_key || public_key->size() != 32 || !is_valid_ed25519_public_key(*public_key)) return false;
  auto signature = base64::decode_strict(root["sig"].get_ref<const std::string&>());
  if (!signature || signature->size() != 64) return false;
  // The text is built again from the parsed manifest, so it must match byte for byte what
  // sign_manifest produced with the same canonical form.
  return ed25519_verify(*public_key, *signature, json::to_canonical(manifest));
}

}  // namespace

Result<VerifiedKey> verify_artifact(const Json& root, const std::vector<Json>& trusted_entries) {
  // The number must be of the unsigned kind, so -2 and 2.0 are refused with the same message as
  // version 1.
  if (!root.is_object() || !root.contains("formatVersion") || !root["formatVersion"].is_number_unsigned() ||
      root["formatVersion"].get<std::uint64_t>() < 2 || !root.contains("manifest") || !root.contains("sig") ||
      !root["sig"].is_string())
    return make_error("artifact not signed (manifest/sig missing or formatVersion < 2)");
  const Json& manifest = root["manifest"];

  std::string range = manifest_text(manifest, "engineVersionRange").value_or("*");
  if (!version_range_accepts(range, kRunnerVersionTriple))
    return make_error(fmt::format(
        "incompatible engine: the artifact needs a runner '{}', this runner is '{}' — update the runner, or "
        "recompile the artifact with a Velmora Studio of the runner's version",
        range, kRunnerVersion));

  // Only a version that parses and lies below the minimum refuses the artifact; a missing or
  // unparseable studioVersion passes this step.
  if (auto studio = manifest_text(manifest, "studioVersion")) {
    auto version = parse_version(*studio);
    if (version && *version < kMinimumStudioVersionTriple)
      return make_error(fmt::format(
          "incompatible engine: the artifact was compiled by Velmora Studio {}, this runner ('{}') runs artifacts "
          "from Velmora Studio {} onwards — open the project in a current Velmora Studio and generate the artifact "
          "again",
          *studio, kRunnerVersion, kMinimumStudioVersion));
  }

  // A missing keyId is looked up as the empty text and reported that way.
  std::string key_id = manifest_text(manifest, "keyId").value_or("");
  const Json* entry = find_trust_entry(trusted_entries, key_id);
  if (entry == nullptr || !entry->is_object() || !trust_status_is_active(*entry) ||
      !get_json_string_field(*entry, "publicKey"))
    return make_error(fmt::format("key not authorised: '{}' missing or revoked in the trust store", key_id));

  if (!signature_valid(*entry, root, manifest)) return make_error("manifest signature not valid");

  if (!root.contains("plan")) return make_error("plan missing");

  // A missing planHash becomes "", which can never equal a computed "sha256:…" text, so it is
  // refused as a mismatch.
  std::string signed_hash = manifest_text(manifest, "planHash").value_or("");
  std::string computed = compute_plan_hash(root["plan"]);
  if (signed_hash != computed)
    return make_error(
        fmt::format("planHash does not match (plan tampered with): signed {}, computed {}", signed_hash, computed));

  return VerifiedKey{key_id, find_trust_owner(trusted_entries, key_id).value_or("")};
}

// Only the top-level run_id is left out: {"run_id":"r1","lanes":[]} and {"lanes":[]} hash alike,
// while a run_id deeper in the plan still counts. The plan is copied only when there is something
// to remove.
std::string compute_plan_hash(const Json& plan) {
  std::string canonical;
  if (plan.is_object() && plan.contains("run_id")) {
    Json copy = plan;
    copy.erase("run_id");
    canonical = json::to_canonical(copy);
  } else {
    canonical = json::to_canonical(plan);
  }
  return "sha256:" + digest::sha256_hex(canonical);
}

// Null means that no entry has this id; an empty text means that the entry exists without an owner
// text.
std::optional<std::string> find_trust_owner(const std::vector<Json>& trusted_entries, std::string_view key_id) {
  const Json* entry = find_trust_entry(trusted_entries, key_id);
  if (entry == nullptr) return std::nullopt;
  return get_json_string_field(*entry, "owner").value_or("");
}

}  // namespace velmora::admission
