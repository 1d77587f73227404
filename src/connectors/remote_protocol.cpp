/*
 * Sorts a resource by its protocol string and builds the throwaway file names that uploads and
 * SFTP replacements rename from or to, keeping no state between calls.
 */
#include "connectors/remote_protocol.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/hex.h"

namespace velmora::connectors {

Result<RemoteProtocol> remote_protocol(const FtpResource& resource) {
  if (resource.protocol == "ftp" || resource.protocol == "ftps") return RemoteProtocol::Ftp;
  if (resource.protocol == "sftp") return RemoteProtocol::Sftp;
  return make_error(fmt::format("Protocol '{}' not supported", resource.protocol));
}

std::string remote_temporary_name(const std::string& path) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Never a fixed name: fall back to the address-space and clock entropy we have.
    std::uint64_t v = reinterpret_cast<std::uintptr_t>(&bytes) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &v, sizeof bytes);
  }
  // Path stays in front, so the name lies in the same folder and the later rename does not cross
  // directories. The 8 bytes become 16 hex digits.
  return fmt::format("{}.{}.tmp", path, hex::encode_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
}

}  // namespace velmora::connectors
