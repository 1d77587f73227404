#pragma once
// The number model the JSON readers share (see parse in base/json.h).
#include <optional>
#include <string_view>

#include "base/json.h"

namespace velmora::json {

// A token that follows JSON's number grammar as its document, or nullopt when it is out of
// range. `integral`: the token has neither fraction nor exponent.
std::optional<Json> number_document(std::string_view token, bool integral);

}  // namespace velmora::json
