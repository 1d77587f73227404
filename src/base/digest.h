#pragma once
// SHA-256 over bytes, as raw bytes or as lower-case hex (hex::encode_lower); MD5 as hex for
// the protocols that still name it (HTTP Digest).
#include <string>
#include <string_view>

namespace velmora::digest {

std::string sha256_bytes(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

}  // namespace velmora::digest
