#pragma once
#include <cstddef>
#include <string>

namespace velmora::ids {

// A new random version-4 UUID, lower-case and hyphenated. Throws std::runtime_error when the
// system gives no random bytes.
std::string random_uuid_v4();

// `chars` lower-case hexadecimal characters from the system's random source, to keep names
// made from a clock apart when two are made in the same instant. Throws std::runtime_error
// when the system gives no random bytes.
std::string random_hex(std::size_t chars);

}  // namespace velmora::ids
