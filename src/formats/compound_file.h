#pragma once
// Streams of a compound file, the container of legacy Office documents: fixed-size sectors
// chained through an allocation table, a directory of named entries, and small streams kept
// in a mini stream of smaller sectors. Every chain is walked at most once per sector of the
// file and every offset is checked against the file, so a damaged file fails instead of
// looping or reading outside it.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::formats {

// The content of the first stream directly under the root storage whose name is one of
// `names` (compared ignoring ASCII case), or nullopt when there is none.
Result<std::optional<std::string>> read_compound_stream(std::string_view file,
                                                        std::initializer_list<std::string_view> names);

}  // namespace velmora::formats
