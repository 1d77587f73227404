#pragma once
// The numbered variants of a file path that writers try when a name is taken.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::files {

// The path split at its last "/" (a backslash is part of the name here). When the name's
// first "." is not its first character, the number goes before it: "dir/a.tar.gz", 3 ->
// "dir/a_3.tar.gz"; otherwise it is appended: "dir/.env" -> "dir/.env_3".
std::string make_numbered_path(std::string_view path, std::uint64_t n);

}  // namespace velmora::files
