/*
 * Turns random bytes from OpenSSL into lower-case hexadecimal names; when the generator fails, the
 * UUID form throws and the plain form returns nothing.
 */
#include "base/uuid.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/hex.h"

namespace velmora::ids {

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a unique name");
  // Byte 6 carries the version in its high half and byte 8 the variant in its top two bits: 0xff
  // becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string h = hex::encode_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  // Asking for zero bytes succeeds without calling the generator.
  if (bytes > 0 && RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) return std::nullopt;
  return hex::encode_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace velmora::ids
