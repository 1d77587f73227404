#pragma once
// Percent-encoding of a text for one component of a URL or connection URL.
#include <string>
#include <string_view>

namespace velmora::text {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);

}  // namespace velmora::text
