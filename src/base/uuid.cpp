#include "base/uuid.h"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/hex.h"

namespace velmora::ids {

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a unique name");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string h = hex::encode_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string random_hex(std::size_t chars) {
  std::string bytes((chars + 1) / 2, '\0');
  if (!bytes.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for a unique name");
  std::string h = hex::encode_lower(bytes);
  h.resize(chars);
  return h;
}

}  // namespace velmora::ids
