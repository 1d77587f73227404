#include "base/wildcard_match.h"

#include "base/text.h"

namespace velmora::text {
namespace {

// Reads one character of a text by positions, so a match allocates nothing.
class Characters {
 public:
  Characters(std::string_view s, bool bytes) : s_(s), scalars_(!bytes && is_valid_utf8(s)) {}
  std::size_t size() const { return s_.size(); }
  // The character at pos; next is set past it.
  char32_t at(std::size_t pos, std::size_t& next) const {
    next = pos;
    if (scalars_) return next_scalar(s_, next);
    ++next;
    return static_cast<unsigned char>(s_[pos]);
  }

 private:
  std::string_view s_;
  bool scalars_;
};

char32_t ascii_fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

}  // namespace

bool wildcard_match(std::string_view pattern_text, std::string_view subject, WildcardRules rules) {
  const Characters p(pattern_text, rules.bytes);
  const Characters t(subject, rules.bytes);
  auto same = [&](char32_t a, char32_t b) { return rules.ascii_case_fold ? ascii_fold(a) == ascii_fold(b) : a == b; };
  std::size_t i = 0, j = 0;
  std::size_t star = std::string_view::npos;  // just past the last '*' seen
  std::size_t mark = 0;                       // where the text stood when that '*' was seen
  while (j < t.size()) {
    std::size_t next_i = i, next_j = j;
    const char32_t pc = i < p.size() ? p.at(i, next_i) : 0;
    const char32_t tc = t.at(j, next_j);
    if (i < p.size() && pc == U'*') {
      star = next_i;
      mark = j;
      i = next_i;
    } else if (i < p.size() && (pc == U'?' || same(pc, tc))) {
      i = next_i;
      j = next_j;
    } else if (star != std::string_view::npos) {
      // The last '*' takes one more character.
      i = star;
      t.at(mark, mark);
      j = mark;
    } else {
      return false;
    }
  }
  while (i < p.size()) {
    std::size_t next_i = i;
    if (p.at(i, next_i) != U'*') break;
    i = next_i;
  }
  return i == p.size();
}

}  // namespace velmora::text
