#pragma once
// Regular expressions for patterns that may come from row data: RE2 only (linear time, no
// back-tracking), with the Perl-style shorthands made Unicode-aware. RE2's own \d, \w and \s
// are ASCII-only, and this RE2 knows named groups only as (?P<name>...), so every pattern goes
// through translate_pattern before it is compiled.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace velmora::regex {

using Regex = std::shared_ptr<const re2::RE2>;

// Rewrites a pattern into RE2 syntax:
//   \d \D       -> \p{Nd} \P{Nd}
//   \w \W       -> letters, marks, decimal digits and connector punctuation (and the complement)
//   \s \S       -> the Unicode White_Space set (and the complement)
//   (?<name>    -> (?P<name>
// inside and outside bracket classes; \Q...\E stays literal. Look-around ((?=, (?!, (?<=, (?<!)
// is left as written so that RE2 refuses it. \b keeps RE2's ASCII word boundary: a Unicode
// boundary needs look-around.
std::string translate_pattern(std::string_view pattern);

// Compiles a translated pattern: case-sensitive, "." does not match a line feed, ^ and $ at the
// ends of the text, UTF-8. Null when the pattern is not valid. Never logs.
Regex compile(std::string_view pattern);

// The same, case-insensitively when case_sensitive is false; the engine's error text when the
// pattern is not valid.
Result<Regex> compile_checked(std::string_view pattern, bool case_sensitive);

// Unanchored search: true when the expression matches somewhere in the text.
bool search(const re2::RE2& re, std::string_view text);

// Compiled patterns by pattern text, with the invalid ones remembered. Bounded: a miss that
// finds kMaxEntries entries empties the map first, so patterns built from row data keep memory
// flat. Not thread-safe: each thread has its own (regex_cached).
class RegexCache {
 public:
  static constexpr std::size_t kMaxEntries = 256;

  // The compiled pattern, or null when it is not a valid pattern.
  Regex get(std::string_view pattern);
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view pattern) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::unordered_map<std::string, Regex, Hash, std::equal_to<>> entries_;
};

// The calling thread's cache.
RegexCache& thread_regex_cache();
// thread_regex_cache().get(pattern)
Regex regex_cached(std::string_view pattern);

}  // namespace velmora::regex
