#pragma once
// File-name patterns of the remote listings: "*" any run of characters (none included), "?"
// exactly one character, everything else itself, case-sensitive, over the whole name.
#include <string_view>

namespace velmora::connectors {

// Characters are Unicode scalars when the texts are UTF-8, bytes otherwise.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace velmora::connectors
