#pragma once
// Bytes as hexadecimal text (digests, binary content, random name parts).
#include <string>
#include <string_view>

namespace velmora::hex {

// Two lower-case digits per byte.
std::string encode_lower(std::string_view bytes);

}  // namespace velmora::hex
