/*
 * Parses three-part version texts and decides whether a runner version satisfies a declared range.
 * A range is cut into comparators, each comparator into an operator and a version, and one that
 * fails or cannot be parsed refuses the whole range.
 */
#include "admission/engine_version.h"

#include <string>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"

namespace velmora::admission {
namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  return numbers::parse_u64(part);
}

// At a separator the text since start becomes a piece if it is not empty, so ">=0.9.0, <1.0.0"
// gives two pieces although comma and space are both separators. A space after an operator also
// splits: ">= 0.9.0" gives ">=" with no version, which comparator_holds refuses.
std::vector<std::string_view> split_comparators(std::string_view range) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < range.size()) {
    std::size_t here = pos;
    char32_t cp = text::next_scalar(range, pos);
    if (cp == U',' || text::is_white_space(cp)) {
      if (here > start) pieces.push_back(range.substr(start, here - start));
      start = pos;
    }
  }
  if (range.size() > start) pieces.push_back(range.substr(start));
  return pieces;
}

bool comparator_holds(std::string_view comparator, const Version& runner) {
  std::string_view op = "=";
  std::string_view rest = comparator;
  // Two-character operators are tried first, or ">=1.0.0" would be read as ">" followed by the
  // unparseable "=1.0.0". The [0] access below relies on split_comparators yielding no empty
  // piece.
  if (comparator.size() >= 2 && (comparator.starts_with(">=") || comparator.starts_with("<="))) {
    op = comparator.substr(0, 2);
    rest = comparator.substr(2);
  } else if (comparator[0] == '<' || comparator[0] == '=' || comparator[0] == '>') {
    op = comparator.substr(0, 1);
    rest = comparator.substr(1);
  }
  auto wanted = parse_version(rest);
  if (!wanted) return false;
  if (op == ">=") return runner >= *wanted;
  if (op == "<=") return runner <= *wanted;
  if (op == ">") return runner > *wanted;
  if (op == "<") return runner < *wanted;
  return runner == *wanted;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view v = text::trim(text);
  // The suffix goes before the split because it may hold dots itself: "1.2.3-rc.1" becomes "1.2.3"
  // and compares equal to the release.
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_part(parts[0]), minor = parse_part(parts[1]), patch = parse_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

bool version_range_accepts(std::string_view range, const Version& runner) {
  if (text::trim(range) == "*") return true;
  auto comparators = split_comparators(range);
  // The loop below would accept an empty list, so a range such as "," is refused here.
  if (comparators.empty()) return false;
  for (auto c : comparators)
    if (!comparator_holds(c, runner)) return false;
  return true;
}

}  // namespace velmora::admission
