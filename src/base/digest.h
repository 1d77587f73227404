#pragma once
// SHA-256 over bytes, as raw bytes or as lower-case hex (hex::encode_lower); MD5 as hex for
// the protocols that still name it (HTTP Digest); HMAC with SHA-1 or SHA-256.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::digest {

std::string sha256_bytes(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// HMAC (RFC 2104) of the data with the key, for "sha1" or "sha256"; none for any other name.
std::optional<std::string> hmac_bytes(std::string_view algorithm, std::string_view key, std::string_view data);

}  // namespace velmora::digest
