/*
 * Expands references in one forward pass, copying the plain text between them and asking the
 * caller's lookup for each name.
 */
#include "base/references.h"

#include "base/text.h"

namespace velmora::text {

std::string replace_references(std::string_view text,
                               const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find('}', open + 2);
    // Moving past the "${" guarantees progress.
    if (close == std::string_view::npos) {
      out.append("${");
      pos = open + 2;
      continue;
    }
    // The name ends at the first "}", so "${a${b}" is one reference named "a${b".
    std::string_view inner = text.substr(open + 2, close - open - 2);
    if (auto value = lookup(text::trim(inner)))
      out.append(*value);
    else
      out.append(text.substr(open, close + 1 - open));
    pos = close + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace velmora::text
