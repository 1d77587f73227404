#pragma once
// File paths in node settings may name lane variables as ${name}; they are filled in before
// a file node opens the path. A variable may never bring control characters into a path.
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plan/name_map.h"
#include "plan/value.h"

namespace velmora::plan {

// Each ${name} (name trimmed) becomes the text of that variable, inserted as it is and not
// scanned again. A reserved name keeps its reference as written, for the caller's own later
// step; an unterminated "${" is kept as written. Fails when a variable is missing or Null,
// renders blank, or holds a control character (U+0000-U+001F, U+007F-U+009F).
Result<std::string> expand_path_variables(std::string_view path, const NameMap<Value>& variables,
                                          std::span<const std::string_view> reserved = {});

}  // namespace velmora::plan
