/*
 * Builds a variant of a path by putting "_n" into its last component, leaving the directory part
 * untouched.
 */
#include "base/numbered_path.h"

namespace velmora::files {

std::string make_numbered_path(std::string_view path, std::uint64_t n) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  const std::string number = "_" + std::to_string(n);
  const std::size_t dot = name.find('.');
  std::string out(path.substr(0, name_start));
  // A path ending in "/" has an empty name, so "a/" with 3 gives "a/_3".
  if (dot != std::string_view::npos && dot != 0) {
    out.append(name.substr(0, dot));
    out += number;
    out.append(name.substr(dot));
  } else {
    out.append(name);
    out += number;
  }
  return out;
}

}  // namespace velmora::files
