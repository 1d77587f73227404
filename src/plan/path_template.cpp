/*
 * Fills the ${name} references of a path in one pass from left to right, copying the text between
 * them and checking each variable's text before it is added.
 */
#include "plan/path_template.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::plan {

namespace {

bool has_control_character(std::string_view s) {
  // Whole characters are decoded because UTF-8 continuation bytes also fall in 128 to 159: "À" is
  // C3 80, and a test on single bytes would refuse it.
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = text::next_scalar(s, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> expand_path_variables(std::string_view path, const NameMap<Value>& variables,
                                          std::span<const std::string_view> reserved) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = path.find("${", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = path.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(path, pos, open - pos);
    pos = close + 1;

    std::string_view name = text::trim(path.substr(open + 2, close - open - 2));
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) {
      // pos already stands past the closing brace, so the reference is copied with its inner
      // spaces: "${ day }" stays "${ day }" although the trimmed "day" was compared.
      out.append(path, open, pos - open);
      continue;
    }
    auto it = variables.find(name);
    if (it == variables.end() || it->second.is_null())
      return make_error(fmt::format(
          "the path '{}' uses ${{{}}}, but no variable with that name is set (lane variables, shared variables of "
          "the project, or the active profile)",
          path, name));
    std::string value = value_to_text(it->second);
    if (text::is_blank(value))
      return make_error(fmt::format("the path '{}' uses ${{{}}}, but the variable is empty", path, name));
    if (has_control_character(value))
      return make_error(fmt::format("the variable {} contains control characters: not allowed in a path", name));
    out += value;
  }
  out.append(path, pos);
  return out;
}

}  // namespace velmora::plan
