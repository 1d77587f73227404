#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base64 {

// RFC 4648 alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Strict: padding required (length a multiple of four), spare low bits of the final symbol
// zero, no white space, no trimming. Anything else is refused.
std::optional<std::string> decode_strict(std::string_view text);
// Why decode_strict refuses a text, for error messages ("Invalid symbol 10, offset 4." and the like).
std::string strict_refusal_reason(std::string_view text);

}  // namespace velmora::base64
