#include "base/regex.h"

#include <re2/re2.h>

namespace velmora::regex {
namespace {

// Class bodies (without brackets) usable both inside a bracket class and, wrapped, outside.
constexpr std::string_view kWordBody = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
// Unicode White_Space, the same set as text::is_white_space.
constexpr std::string_view kSpaceBody =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// The complement of kSpaceBody as ranges, for \S inside a bracket class where a nested
// negated class cannot be written.
constexpr std::string_view kNonSpaceBody =
    R"(\x{00}-\x{08}\x{0E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF})"
    R"(\x{200B}-\x{2027}\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";
// Every general category outside L, M, Nd and Pc, for \W inside a bracket class. Unassigned
// code points belong to no category RE2 names, so they are the one thing this misses.
constexpr std::string_view kNonWordBody =
    R"(\p{Nl}\p{No}\p{Pd}\p{Ps}\p{Pe}\p{Pi}\p{Pf}\p{Po}\p{S}\p{Z}\p{C})";

// Copies an escape that is not a class shorthand: the backslash and the character after it,
// plus the braces of \p{..}, \P{..} and \x{..} so their contents are never re-read.
std::size_t copy_escape(std::string_view p, std::size_t i, std::string& out) {
  // p[i] is the backslash.
  out += p[i];
  if (i + 1 >= p.size()) return i + 1;
  char c = p[i + 1];
  out += c;
  std::size_t j = i + 2;
  if ((c == 'p' || c == 'P' || c == 'x') && j < p.size() && p[j] == '{') {
    std::size_t close = p.find('}', j);
    if (close == std::string_view::npos) close = p.size() - 1;
    out.append(p.substr(j, close - j + 1));
    j = close + 1;
  }
  return j;
}

// \Q...\E: literal text, copied untouched (RE2 reads it itself).
std::size_t copy_quoted(std::string_view p, std::size_t i, std::string& out) {
  std::size_t end = p.find("\\E", i + 2);
  if (end == std::string_view::npos) {
    out.append(p.substr(i));
    return p.size();
  }
  out.append(p.substr(i, end + 2 - i));
  return end + 2;
}

// Reads a bracket class starting at p[i] == '[' and writes its translation.
std::size_t translate_class(std::string_view p, std::size_t i, std::string& out) {
  out += '[';
  ++i;
  if (i < p.size() && p[i] == '^') {
    out += '^';
    ++i;
  }
  // A "]" right after "[" or "[^" is a literal member.
  if (i < p.size() && p[i] == ']') {
    out += ']';
    ++i;
  }
  while (i < p.size()) {
    char c = p[i];
    if (c == ']') {
      out += ']';
      return i + 1;
    }
    if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // POSIX class [:alpha:] copied whole.
      std::size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(p.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (c == '\\' && i + 1 < p.size()) {
      switch (p[i + 1]) {
        case 'd': out += R"(\p{Nd})"; i += 2; continue;
        case 'D': out += R"(\P{Nd})"; i += 2; continue;
        case 'w': out += kWordBody; i += 2; continue;
        case 'W': out += kNonWordBody; i += 2; continue;
        case 's': out += kSpaceBody; i += 2; continue;
        case 'S': out += kNonSpaceBody; i += 2; continue;
        default: i = copy_escape(p, i, out); continue;
      }
    }
    out += c;
    ++i;
  }
  return i;  // unterminated: RE2 reports it
}

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      switch (p[i + 1]) {
        case 'd': out += R"(\p{Nd})"; i += 2; continue;
        case 'D': out += R"(\P{Nd})"; i += 2; continue;
        case 'w': out += '['; out += kWordBody; out += ']'; i += 2; continue;
        case 'W': out += "[^"; out += kWordBody; out += ']'; i += 2; continue;
        case 's': out += '['; out += kSpaceBody; out += ']'; i += 2; continue;
        case 'S': out += "[^"; out += kSpaceBody; out += ']'; i += 2; continue;
        case 'Q': i = copy_quoted(p, i, out); continue;
        default: i = copy_escape(p, i, out); continue;
      }
    }
    if (c == '[') {
      i = translate_class(p, i, out);
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

namespace {

std::shared_ptr<const RE2> compile_translated(std::string_view pattern, bool case_sensitive) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(case_sensitive);
  options.set_dot_nl(false);
  options.set_log_errors(false);
  std::string translated = translate_pattern(pattern);
  return std::make_shared<const RE2>(translated, options);
}

}  // namespace

Regex compile(std::string_view pattern) {
  auto re = compile_translated(pattern, true);
  if (!re->ok()) return nullptr;
  return re;
}

Result<Regex> compile_checked(std::string_view pattern, bool case_sensitive) {
  auto re = compile_translated(pattern, case_sensitive);
  if (!re->ok()) return make_error(re->error());
  return Regex(std::move(re));
}

bool search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::size_t RegexCache::Hash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

bool RegexCache::contains(std::string_view pattern) const { return entries_.find(pattern) != entries_.end(); }

Regex RegexCache::get(std::string_view pattern) {
  if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
  if (entries_.size() >= kMaxEntries) entries_.clear();
  Regex re = compile(pattern);
  entries_.emplace(std::string(pattern), re);
  return re;
}

RegexCache& thread_regex_cache() {
  thread_local RegexCache cache;
  return cache;
}

Regex regex_cached(std::string_view pattern) { return thread_regex_cache().get(pattern); }

}  // namespace velmora::regex
