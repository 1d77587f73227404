#pragma once
// The ${NAME} reference syntax shared by secret references, configuration references in
// resources and the monitor URL template.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// Scans left to right. Each "${" followed later by "}" is a reference whose name is the
// text between, trimmed of white space; lookup(name) gives its replacement, or nothing to
// keep the reference exactly as written. A "${" without a later "}" is kept with the rest
// of the text. Inserted values are not scanned again.
std::string replace_references(std::string_view text,
                               const std::function<std::optional<std::string>(std::string_view name)>& lookup);

}  // namespace velmora::text
