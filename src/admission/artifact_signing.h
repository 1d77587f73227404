#pragma once
// The signer's side of admission: Ed25519 key pairs, their trust-store entries, and artifacts
// signed the way the designer signs them (the canonical manifest, with the plan hash set).
// The signing tool, the whole-binary tests and the benchmarks sign through it.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::admission {

struct SigningKey {
  std::string seed;        // the 32-byte private seed
  std::string public_raw;  // the 32-byte public key
  std::string public_b64;
  std::string key_id;  // "ed25519:" + SHA-256 hex of the public key
};

SigningKey generate_signing_key();
// PKCS#8 PEM, as openssl genpkey writes it.
std::string signing_key_to_pem(const SigningKey& key);
SigningKey signing_key_from_pem(std::string_view pem);  // throws std::runtime_error

std::string sign_bytes(const SigningKey& key, std::string_view message);

// {"keyId", "publicKey", "owner", "status": "active", "addedAt"}
json::Json trust_entry(const SigningKey& key, std::string_view owner);
// {"keys": [entries...]}
json::Json trust_store_document(std::initializer_list<json::Json> entries);

// Sets the manifest's planHash from the plan, then signs the canonical manifest into "sig".
void sign_artifact(json::Json& artifact, const SigningKey& key);
// Signs the canonical manifest as it stands (planHash untouched).
void sign_manifest(json::Json& artifact, const SigningKey& key);

// A signed artifact: formatVersion 2, the manifest with keyId set, the plan.
json::Json make_signed_artifact(const SigningKey& key, json::Json plan, json::Json manifest = json::Json::object());

}  // namespace velmora::admission
