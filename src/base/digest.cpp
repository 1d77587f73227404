#include "base/digest.h"

#include <openssl/evp.h>

#include "base/hex.h"

namespace velmora::digest {

std::string sha256_bytes(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view data) { return hex::encode_lower(sha256_bytes(data)); }

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return hex::encode_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace velmora::digest
