#pragma once
// File-name patterns: "*" any run of characters (none included), "?" exactly one character,
// everything else itself, over the whole name. The remote listings and source_file match
// Unicode scalars case-sensitively; the dir_watcher matches bytes with ASCII letters in either
// case.
#include <string_view>

namespace velmora::text {

struct WildcardRules {
  // A character is one byte; otherwise a Unicode scalar in a text that is valid UTF-8 (each
  // of the two texts judged on its own) and a byte in one that is not.
  bool bytes = false;
  // ASCII letters match in either case; other characters only themselves.
  bool ascii_case_fold = false;
};

// Greedy, backtracking only to the last "*": linear in practice, never exponential.
bool wildcard_match(std::string_view pattern, std::string_view text, WildcardRules rules = {});

}  // namespace velmora::text
