#pragma once
#include <string>

namespace velmora::ids {

// A new random version-4 UUID, lower-case and hyphenated. Throws std::runtime_error when the
// system gives no random bytes.
std::string random_uuid_v4();

}  // namespace velmora::ids
