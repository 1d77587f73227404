/*
 * One-shot digests over OpenSSL: each function hashes the whole input in one call, with no state
 * kept between calls. The raw bytes go back as a string or through hex::encode_lower.
 */
#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hex.h"

namespace velmora::digest {

std::string sha256_bytes(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // The length is passed because raw digest bytes may include NUL.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view data) { return hex::encode_lower(sha256_bytes(data)); }

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return hex::encode_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<std::string> hmac_bytes(std::string_view algorithm, std::string_view key, std::string_view data) {
  // Names are matched exactly, so "SHA256" gives nullopt.
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256() : algorithm == "sha1" ? EVP_sha1() : nullptr;
  if (md == nullptr) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC returns null on failure, and the caller then sees the same nullopt as for an unknown
  // name.
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           mac, &length) == nullptr)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace velmora::digest
