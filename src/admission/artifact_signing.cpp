/*
 * Creates Ed25519 keys, moves them to and from PEM, and signs artifacts with them. A SigningKey
 * holds plain bytes and texts; the OpenSSL key object is rebuilt from the seed for each operation
 * and freed when it ends. Signing an artifact goes from the plan to its hash, from the hash into
 * the manifest, and from the canonical manifest to the signature. OpenSSL failures that are
 * checked here surface as std::runtime_error.
 */
#include "admission/artifact_signing.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "admission/artifact_verification.h"
#include "admission/trust_store.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/wall_clock.h"

namespace velmora::admission {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The caller owns the returned key through the smart pointer. OpenSSL gives null for a seed that
// is not 32 bytes long, which ends in the exception.
PkeyPtr private_key(const SigningKey& key) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(key.seed.data()), key.seed.size()),
               &EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("cannot build the Ed25519 private key");
  return pkey;
}

// Fills all four fields from the key object, which stays the caller's to free. A key of another
// kind, such as RSA, has no raw private form and is refused at the first call.
SigningKey from_pkey(EVP_PKEY* pkey) {
  SigningKey key;
  key.seed.resize(32);
  key.public_raw.resize(32);
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(key.seed.data()), &len) != 1 || len != 32)
    throw std::runtime_error("not an Ed25519 private key");
  // len is both capacity and result, so it is set again after the call above has written to it.
  len = 32;
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(key.public_raw.data()), &len) != 1)
    throw std::runtime_error("not an Ed25519 key");
  key.public_b64 = base64::encode(key.public_raw);
  // The id is taken over the raw 32 bytes, not over their base64 text.
  key.key_id = "ed25519:" + digest::sha256_hex(key.public_raw);
  return key;
}

}  // namespace

SigningKey generate_signing_key() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  // Takes ownership at once, so the key is freed even if from_pkey throws.
  PkeyPtr pkey(raw, &EVP_PKEY_free);
  return from_pkey(pkey.get());
}

std::string signing_key_to_pem(const SigningKey& key) {
  PkeyPtr pkey = private_key(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher and passphrase arguments give an unencrypted PEM.
  PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the memory BIO, so the text is copied out before bio is released.
  return std::string(data, static_cast<std::size_t>(len));
}

SigningKey signing_key_from_pem(std::string_view pem) {
  // The BIO reads straight from the caller's bytes without copying them, so pem must stay alive
  // until the key has been read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("not a PEM private key");
  return from_pkey(pkey.get());
}

std::string sign_bytes(const SigningKey& key, std::string_view message) {
  PkeyPtr pkey = private_key(key);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t len = signature.size();
  // Ed25519 hashes internally: the digest argument must be null and the message goes in whole
  // through the one-shot call, not in pieces.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

json::Json trust_entry(const SigningKey& key, std::string_view owner) {
  json::Json entry = json::Json::object();
  entry["keyId"] = key.key_id;
  entry["publicKey"] = key.public_b64;
  entry["owner"] = std::string(owner);
  entry["status"] = "active";
  entry["addedAt"] = wall_clock::rfc3339_utc_now();
  return entry;
}

json::Json trust_store_document(std::initializer_list<json::Json> entries) {
  json::Json doc = json::Json::object();
  doc["keys"] = json::Json::array();
  for (const auto& e : entries) doc["keys"].push_back(e);
  return doc;
}

// The signature covers only the canonical manifest. The plan is bound to it solely through the
// planHash inside, so a plan changed after hashing still leaves a valid signature but fails the
// hash comparison.
void sign_manifest(json::Json& artifact, const SigningKey& key) {
  artifact["sig"] = base64::encode(sign_bytes(key, json::to_canonical(artifact["manifest"])));
}

void sign_artifact(json::Json& artifact, const SigningKey& key) {
  // The hash has to be in place before signing, because it is part of the signed text.
  artifact["manifest"]["planHash"] = compute_plan_hash(artifact["plan"]);
  sign_manifest(artifact, key);
}

json::Json make_signed_artifact(const SigningKey& key, json::Json plan, json::Json manifest) {
  json::Json artifact = json::Json::object();
  // Unsigned on purpose of the check in verify_artifact, which accepts only an unsigned number; a
  // plain int 2 would be stored as signed and refused.
  artifact["formatVersion"] = 2u;
  // A keyId already given by the caller is kept, even if it differs from the signing key's own id.
  if (!manifest.contains("keyId")) manifest["keyId"] = key.key_id;
  artifact["manifest"] = std::move(manifest);
  artifact["plan"] = std::move(plan);
  artifact["sig"] = "";
  sign_artifact(artifact, key);
  return artifact;
}

}  // namespace velmora::admission
