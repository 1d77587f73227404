/*
 * Matches a name against a pattern in one forward pass that remembers the latest star it recorded,
 * after both texts are split into characters.
 */
#include "connectors/wildcard_match.h"

#include <optional>
#include <vector>

#include "base/text.h"

namespace velmora::connectors {

namespace {

std::vector<char32_t> characters(std::string_view s) {
  std::vector<char32_t> out;
  if (!text::is_valid_utf8(s)) {
    for (unsigned char c : s) out.push_back(c);
    return out;
  }
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(text::next_scalar(s, pos));
  return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern_text, std::string_view subject) {
  std::vector<char32_t> p = characters(pattern_text);
  std::vector<char32_t> t = characters(subject);
  std::size_t i = 0, j = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (j < t.size()) {
    if (i < p.size() && (p[i] == U'?' || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == U'*') {
      star = i;
      mark = j;
      ++i;
    } else if (star) {
      // The recorded star takes one more character and matching resumes behind it: "*ab" on "aab"
      // fails from position 0, then matches from 1.
      i = *star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  return i == p.size();
}

}  // namespace velmora::connectors
