#pragma once
// Bytes as hexadecimal text (digests, binary content, random name parts).
#include <optional>
#include <string>
#include <string_view>

namespace velmora::hex {

// Two lower-case digits per byte.
std::string encode_lower(std::string_view bytes);
// Two digits of either case per byte; none for an odd length or any other character.
std::optional<std::string> decode(std::string_view digits);

}  // namespace velmora::hex
