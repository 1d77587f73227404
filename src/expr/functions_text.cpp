// Text functions of the extended library: SQL-style and regular-expression patterns,
// splitting and searching, case, accents and slugs, masks, URL and base64 coding, digests.
#include <array>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/regex.h"
#include "base/text.h"
#include "expr/functions_readers.h"
#include "base/json.h"

namespace velmora::expr {

namespace {

using plan::Value;

// Byte length of the character at pos. Callers check that pos is inside s first and use the length
// as their loop step.
std::size_t scalar_length_at(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  text::next_scalar(s, next);
  return next - pos;
}

// ---- like -------------------------------------------------------------------------------

void append_literal(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    // Letters and digits stay bare because a backslash can give them another meaning, as in \d.
    // Bytes from 0x80 up stay bare so that no backslash lands inside a multi-byte character. "a.b"
    // becomes "a\.b".
    auto u = static_cast<unsigned char>(c);
    bool word = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80;
    if (u == 0) {
      out += "\\x00";
      continue;
    }
    if (!word) out += '\\';
    out += c;
  }
}

// The anchors make the pattern cover the whole text, and (?s) lets '.' match a newline too. "a_c%"
// becomes "(?s)^a.c.*$", while "50\%" becomes "(?s)^50\%$" with a literal percent sign.
std::string like_to_regex(std::string_view pattern) {
  std::string out = "(?s)^";
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    char c = pattern[pos];
    if (c == '%') {
      out += ".*";
      ++pos;
    } else if (c == '_') {
      out += '.';
      ++pos;
    } else if (c == '\\') {
      char next = pos + 1 < pattern.size() ? pattern[pos + 1] : '\0';
      if (pos + 1 < pattern.size() && (next == '%' || next == '_' || next == '\\')) {
        append_literal(out, pattern.substr(pos + 1, 1));
        pos += 2;
      } else {
        // A lone backslash matches itself; what follows it gets its usual meaning.
        out += "\\\\";
        ++pos;
      }
    } else {
      std::size_t len = scalar_length_at(pattern, pos);
      append_literal(out, pattern.substr(pos, len));
      pos += len;
    }
  }
  out += '$';
  return out;
}

// A Null or missing operand is caught before TextArg would read it as empty text. A pattern that
// yields no regex gives Null as well.
Value fn_like(Args a) {
  if (a.size() < 2 || a[0].is_null() || a[1].is_null()) return Value::null();
  TextArg s(a, 0);
  TextArg pattern(a, 1);
  regex::Regex re = regex::regex_cached(like_to_regex(pattern));
  if (!re) return Value::null();
  return Value::boolean(regex::search(*re, s));
}

// ---- split, index_of ------------------------------------------------------------------------

std::vector<std::string_view> split_pieces(std::string_view s, std::string_view sep) {
  // The pieces are views into s and last only as long as its text. With a separator there is one
  // piece more than there are hits: "a,,b" gives "a", "" and "b", and an empty s gives one empty
  // piece.
  std::vector<std::string_view> pieces;
  // Handled apart, because find would hit an empty separator at pos again and again without
  // advancing.
  if (sep.empty()) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t len = scalar_length_at(s, pos);
      pieces.push_back(s.substr(pos, len));
      pos += len;
    }
    return pieces;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    pieces.push_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  pieces.push_back(s.substr(pos));
  return pieces;
}

// Two arguments give the JSON list of pieces; a third picks one piece, counted from the end when
// negative. For "a,b,c", index -1 gives at = 3 - 1 = 2, so "c", while 3 and -4 are out of range
// and give Null.
Value fn_split(Args a) {
  TextArg s(a, 0);
  TextArg sep(a, 1);
  std::vector<std::string_view> pieces = split_pieces(s, sep);
  if (a.size() < 3) {
    // Each piece becomes a value of its own: the list outweighs the text.
    if (!result_fits(s.view().size(), pieces.size(), plan::kWeightPerValue)) return Value::null();
    json::Json array = json::Json::array();
    plan::ValueWeight weight{plan::kWeightPerValue, 1};
    for (std::string_view piece : pieces) {
      array.push_back(std::string(piece));
      weight.bytes += plan::kWeightPerValue + piece.size();
    }
    return Value::json(std::move(array), weight);
  }
  auto index = integer_arg(a, 2);
  if (!index) return Value::null();
  auto count = static_cast<std::int64_t>(pieces.size());
  std::int64_t at = *index < 0 ? count + *index : *index;
  if (*index < -count || at < 0 || at >= count) return Value::null();
  return Value::string(std::string(pieces[static_cast<std::size_t>(at)]));
}

// The start argument and the result count characters, not bytes. A missing, unreadable or negative
// start counts as 0.
Value fn_index_of(Args a) {
  TextArg s_arg(a, 0);
  TextArg sub(a, 1);
  std::string_view s = s_arg;
  std::int64_t from = std::max<std::int64_t>(integer_arg(a, 2).value_or(0), 0);
  std::size_t pos = 0;
  for (std::int64_t skipped = 0; skipped < from && pos < s.size(); ++skipped) pos += scalar_length_at(s, pos);
  std::string_view rest = s.substr(pos);
  std::size_t hit = rest.find(sub.view());
  if (hit == std::string_view::npos) return Value::integer(-1);
  // The hit is a byte offset in rest, so the characters before it are counted. For "b" in "éab"
  // with from 1, pos is 2, the hit is 1 and the result is 1 + 1 = 2.
  return Value::integer(from + static_cast<std::int64_t>(text::count_scalars(rest.substr(0, hit))));
}

// ---- case, accents, slugs ---------------------------------------------------------------------

std::string capitalized(std::string_view word) {
  // Cuts after the first character, not the first byte, so a multi-byte letter is upper-cased
  // whole.
  if (word.empty()) return {};
  std::size_t first = scalar_length_at(word, 0);
  return text::to_upper(word.substr(0, first)) + text::to_lower(word.substr(first));
}

Value fn_capitalize(Args a) {
  TextArg s(a, 0);
  return Value::string(capitalized(s));
}

// Rebuilds the text word by word, so runs of white space shrink to one space and those at the ends
// disappear: "  hELLO   wORLD " becomes "Hello World".
Value fn_title_case(Args a) {
  TextArg s_arg(a, 0);
  std::string_view s = s_arg;
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_scalar(s, pos);
    if (text::is_white_space(cp)) continue;
    std::size_t end = pos;
    while (end < s.size()) {
      std::size_t next = end;
      if (text::is_white_space(text::next_scalar(s, next))) break;
      end = next;
    }
    if (!out.empty()) out += ' ';
    out += capitalized(s.substr(start, end - start));
    pos = end;
  }
  return Value::string(std::move(out));
}

// Precomposed Latin-1 letters U+00C0..U+00FF to their base letter; 0 keeps the character.
constexpr std::array<char, 64> kAccentBase = {
    'A', 'A', 'A', 'A', 'A', 'A', 0,   'C', 'E', 'E', 'E', 'E', 'I', 'I', 'I', 'I',  // C0-CF
    0,   'N', 'O', 'O', 'O', 'O', 'O', 0,   0,   'U', 'U', 'U', 'U', 0,   0,   0,    // D0-DF
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // E0-EF
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u', 0,   0,   0,    // F0-FF
};

// Swaps a code point for one ASCII byte when kAccentBase has a letter for it and copies the bytes
// of all others. The result never outgrows s, so the reserve is enough. "Ñandú" becomes "Nandu";
// "ß" has a 0 entry and stays.
std::string without_accents(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_scalar(s, pos);
    if (cp >= 0xC0 && cp <= 0xFF && kAccentBase[cp - 0xC0] != 0) {
      out += kAccentBase[cp - 0xC0];
    } else {
      out.append(s, start, pos - start);
    }
  }
  return out;
}

Value fn_remove_accents(Args a) {
  TextArg s(a, 0);
  return Value::string(without_accents(s));
}

bool kept_in_slug(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return cp >= 0xAA && (text::is_alphabetic(cp) || text::is_numeric(cp));
}

// Dropped characters only set pending_dash, and the dash is written once another kept character
// arrives. So runs shrink to one dash and none stands at the start or end: " Crème  brûlée!"
// becomes "creme-brulee".
Value fn_to_slug(Args a) {
  TextArg s(a, 0);
  std::string lowered = text::to_lower(without_accents(s));
  std::string out;
  bool pending_dash = false;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_scalar(lowered, pos);
    if (!kept_in_slug(cp)) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    out.append(lowered, start, pos - start);
  }
  return Value::string(std::move(out));
}

// ---- masks --------------------------------------------------------------------------------------

Value fn_mask_email(Args a) {
  TextArg s_arg(a, 0);
  std::string_view s = s_arg;
  std::size_t at = s.find('@');
  // With no '@', or nothing before it, there is no name to mask. Otherwise the first character and
  // everything from the '@' on stay readable: in "abcd@e" at is 4, so 3 stars give "a***@e".
  if (at == std::string_view::npos || at == 0) return Value::null();
  std::string out(s.substr(0, scalar_length_at(s, 0)));
  out.append(at - 1, '*');
  out.append(s.substr(at));
  return Value::string(std::move(out));
}

// Gathers the digits first, so separators vanish from the result: "12-34 56" gives "**3456". The
// size test also keeps digits.size() - 4 from wrapping around.
Value fn_mask_card(Args a) {
  TextArg s(a, 0);
  std::string digits;
  for (char c : s.view()) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 4) return Value::null();
  std::string out(digits.size() - 4, '*');
  out.append(digits, digits.size() - 4);
  return Value::string(std::move(out));
}

// ---- regular expressions -----------------------------------------------------------------------

Value fn_regex_extract(Args a) {
  TextArg s_arg(a, 0);
  TextArg pattern(a, 1);
  regex::Regex re = regex::regex_cached(pattern);
  if (!re) return Value::null();
  std::string_view s = s_arg;
  std::array<re2::StringPiece, 2> groups;
  // Asks for group 1 only if the pattern has one; later groups are ignored. On "id=42", "id=(\d+)"
  // gives "42" and "id=\d+" gives "id=42".
  int wanted = re->NumberOfCapturingGroups() >= 1 ? 2 : 1;
  if (!re->Match(s, 0, s.size(), RE2::UNANCHORED, groups.data(), wanted)) return Value::null();
  // A group 1 that took no part in the match falls back to the whole match.
  const re2::StringPiece& result = (wanted == 2 && groups[1].data() != nullptr) ? groups[1] : groups[0];
  return Value::string(std::string(result.data(), result.size()));
}

bool is_name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The group that a reference names: digits are a group number, anything else a group name.
// -1 when the pattern has no such group.
int group_index(const RE2& re, std::string_view name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros do not count: "$007" is group 7, and zeros alone are group 0, the whole match.
    // More than nine remaining digits name no group, which keeps std::stoi within the range of
    // int.
    std::size_t digits = name.find_first_not_of('0');
    if (digits == std::string_view::npos) return 0;
    if (name.size() - digits > 9) return -1;
    int n = std::stoi(std::string(name.substr(digits)));
    return n <= re.NumberOfCapturingGroups() ? n : -1;
  }
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

// One piece of a parsed replacement text: literal bytes, or a capture group (-1: none).
struct ReplacementPart {
  std::string literal;
  int group = -1;
  // Tells the two kinds apart, since group is -1 both for literal bytes and for a reference to an
  // unknown group.
  bool is_group = false;
};

// Parses the replacement once, so each match only walks the parts. "$$" is a dollar sign, and
// "$name" takes the longest run of name bytes: "$1a" asks for a group named "1a", while "${1}a" is
// group 1 followed by "a".
std::vector<ReplacementPart> parse_replacement(const RE2& re, std::string_view r) {
  std::vector<ReplacementPart> parts;
  auto literal = [&parts](std::string_view bytes) {
    if (parts.empty() || parts.back().is_group) parts.push_back({});
    parts.back().literal += bytes;
  };
  std::size_t pos = 0;
  while (pos < r.size()) {
    std::size_t dollar = r.find('$', pos);
    if (dollar == std::string_view::npos) {
      literal(r.substr(pos));
      break;
    }
    literal(r.substr(pos, dollar - pos));
    pos = dollar + 1;
    if (pos < r.size() && r[pos] == '$') {
      literal("$");
      ++pos;
      continue;
    }
    std::string_view name;
    if (pos < r.size() && r[pos] == '{') {
      std::size_t close = r.find('}', pos + 1);
      if (close == std::string_view::npos) {
        // An unclosed "${" is plain text: pos stays on the brace, which the next round copies as a
        // literal.
        literal("$");
        continue;
      }
      name = r.substr(pos + 1, close - pos - 1);
      if (name.empty()) {
        literal("$");
        continue;
      }
      pos = close + 1;
    } else {
      std::size_t end = pos;
      while (end < r.size() && is_name_byte(r[end])) ++end;
      if (end == pos) {
        literal("$");
        continue;
      }
      name = r.substr(pos, end - pos);
      pos = end;
    }
    parts.push_back({{}, group_index(re, name), true});
  }
  return parts;
}

// For each match, writes the text since the last one and then the parts. Replacing "a*" by "X" in
// "baac" gives "XbXcX": empty matches at 0 and 4 and "aa" at 1 count, but the empty one at 3 does
// not, as "aa" ended there.
Value fn_replace_regex(Args a) {
  TextArg s_arg(a, 0);
  TextArg pattern(a, 1);
  TextArg replacement(a, 2);
  regex::Regex re = regex::regex_cached(pattern);
  if (!re) return Value::null();
  std::string_view s = s_arg;
  std::vector<ReplacementPart> parts = parse_replacement(*re, replacement);
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re->NumberOfCapturingGroups()) + 1);
  const int ngroups = static_cast<int>(groups.size());

  std::string out;
  std::size_t copied = 0;  // s is in out up to here
  std::size_t search = 0;
  std::size_t previous_end = std::string_view::npos;
  while (search <= s.size()) {
    if (!re->Match(s, search, s.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    std::size_t start = static_cast<std::size_t>(groups[0].data() - s.data());
    std::size_t end = start + groups[0].size();
    if (start == end && start == previous_end) {
      // No empty match right where the previous match ended: move on one character.
      if (start >= s.size()) break;
      // copied stays where it is, so the character stepped over is still written by a later
      // append.
      search = start + scalar_length_at(s, start);
      continue;
    }
    out.append(s, copied, start - copied);
    for (const ReplacementPart& part : parts) {
      if (!part.is_group) {
        out += part.literal;
      } else if (part.group >= 0 && groups[static_cast<std::size_t>(part.group)].data() != nullptr) {
        // A group that took no part in the match has null data and adds nothing.
        out += std::string_view(groups[static_cast<std::size_t>(part.group)]);
      }
    }
    // Tested after each replacement, so a growing result is given up during the loop and not at
    // its end.
    if (!result_fits(out.size())) return Value::null();
    copied = end;
    previous_end = end;
    if (start == end) {
      if (end >= s.size()) break;
      search = end + scalar_length_at(s, end);
    } else {
      search = end;
    }
  }
  out.append(s, copied);
  return Value::string(std::move(out));
}

// ---- URL and base64 -------------------------------------------------------------------------------

constexpr char kHexUpper[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes bytes, not characters, so "é b" gives "%C3%A9%20b": two escapes for the letter, and
// "%20" for the space.
Value fn_url_encode(Args a) {
  TextArg s(a, 0);
  std::string out;
  out.reserve(s.view().size());
  for (char c : s.view()) {
    auto u = static_cast<unsigned char>(c);
    if (is_name_byte(c) || c == '-' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 15];
    }
  }
  return Value::string(std::move(out));
}

// A '%' without two hex digits after it is copied as it stands, so "100%" comes back unchanged.
// "%41" is read as 4 * 16 + 1 = 65, the letter "A", and '+' stays a plus sign.
Value fn_url_decode(Args a) {
  TextArg s_arg(a, 0);
  std::string_view s = s_arg;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Checked only once everything is decoded, because one character can be spread over several
  // escapes. A lone "%FF" gives Null.
  if (!text::is_valid_utf8(out)) return Value::null();
  return Value::string(std::move(out));
}

Value fn_base64_encode(Args a) {
  TextArg s(a, 0);
  return Value::string(base64::encode(s));
}

// Gives Null both for input that decode_strict refuses and for decoded bytes that are not UTF-8.
Value fn_base64_decode(Args a) {
  TextArg s(a, 0);
  auto bytes = base64::decode_strict(s);
  if (!bytes || !text::is_valid_utf8(*bytes)) return Value::null();
  return Value::string(std::move(*bytes));
}

// ---- digests ------------------------------------------------------------------------------------

Value hex_digest(Args a, const EVP_MD* md) {
  TextArg s(a, 0);
  // Has room for the longest digest; length says how many bytes md filled, and only those are
  // encoded.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(s.view().data(), s.view().size(), digest.data(), &length, md, nullptr) != 1) {
    return Value::null();
  }
  return Value::string(hex::encode_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length)));
}

Value fn_hash_sha1(Args a) { return hex_digest(a, EVP_sha1()); }
Value fn_hash_sha256(Args a) { return hex_digest(a, EVP_sha256()); }
Value fn_hash_sha512(Args a) { return hex_digest(a, EVP_sha512()); }

constexpr ExtendedEntry kTextFunctions[] = {
    {"like", fn_like},
    {"split", fn_split},
    {"index_of", fn_index_of},
    {"capitalize", fn_capitalize},
    {"title_case", fn_title_case},
    {"remove_accents", fn_remove_accents},
    {"to_slug", fn_to_slug},
    {"mask_email", fn_mask_email},
    {"mask_card", fn_mask_card},
    {"regex_extract", fn_regex_extract},
    {"replace_regex", fn_replace_regex},
    {"url_encode", fn_url_encode},
    {"url_decode", fn_url_decode},
    {"base64_encode", fn_base64_encode},
    {"base64_decode", fn_base64_decode},
    {"hash_sha1", fn_hash_sha1},
    {"hash_sha256", fn_hash_sha256},
    {"hash_sha512", fn_hash_sha512},
};

}  // namespace

std::span<const ExtendedEntry> text_functions() { return kTextFunctions; }

}  // namespace velmora::expr
