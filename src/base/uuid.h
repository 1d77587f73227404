#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace velmora::ids {

// A new random version-4 UUID, lower-case and hyphenated. Throws std::runtime_error when the
// system gives no random bytes.
std::string random_uuid_v4();

// `bytes` bytes from the system's random source in lower-case hexadecimal; nothing when it
// gives none.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace velmora::ids
