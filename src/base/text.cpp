/*
 * Decodes, checks and writes UTF-8 byte by byte, and leaves case mapping and character properties
 * to ICU. Validation, decoding and lossy repair all rest on utf8_sequence_length, so they agree on
 * which bytes are malformed. Trimming uses the same decoder for non-ASCII bytes and hands back
 * views into the caller's text, which must outlive them. Nothing is kept between calls.
 */
#include "base/text.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmora::text {
namespace {

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// pos must be below s.size(), since the lead byte is read unchecked. In each branch the test of
// `left` comes first, so a sequence cut off by the end gives 0 without reading past it.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  std::size_t left = s.size() - pos;
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode values below 0x80, which one byte
  // already holds.
  if (b0 >= 0xC2 && b0 <= 0xDF) return (left >= 2 && cont(pos + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    unsigned char b1 = byte(pos + 1);
    // E0 9F BF would decode to U+07FF, which fits in two bytes.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    // ED A0 80 would decode to U+D800, the first surrogate.
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    unsigned char b1 = byte(pos + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    // F4 90 80 80 would decode to U+110000.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Alternates between skipping an ASCII run and checking one multi-byte sequence. Empty text is
// valid.
bool is_valid_utf8(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    p = skip_ascii(p, end);
    if (p == end) break;
    const std::size_t n = utf8_sequence_length(s, static_cast<std::size_t>(p - s.data()));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// pos must be below s.size(). The masks strip the length and continuation marks: C3 A9 gives (0x03
// << 6) | 0x29 = U+00E9.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  std::size_t n = utf8_sequence_length(s, pos);
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    // n is 0 here; raising it to 1 moves pos past the bad byte, without which loops over the text
    // would never end.
    default: cp = 0xFFFD; n = 1; break;
  }
  pos += n;
  return cp;
}

// Each malformed byte counts as one, as next_scalar steps over it alone.
std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    next_scalar(s, pos);
    ++count;
  }
  return count;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so replacing them first keeps
  // the appended bytes well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // An ASCII byte is a whole scalar value: no decoding for the common case of every field.
    if (const auto b = static_cast<unsigned char>(s[pos]); b < 0x80) {
      if (!is_white_space(b)) break;
      ++pos;
      continue;
    }
    // Decodes through a copy of the offset, so that pos still points at the first character to
    // keep when the loop breaks.
    std::size_t next = pos;
    if (!is_white_space(next_scalar(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // No byte of a multi-byte sequence is ASCII, so an ASCII last byte is the last scalar value.
    if (const auto b = static_cast<unsigned char>(s[end - 1]); b < 0x80) {
      if (!is_white_space(b)) break;
      --end;
      continue;
    }
    // Step back to the first byte of the last scalar value.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Decoding must end exactly at `end`; otherwise the bytes stepped over are not one sequence,
    // and the malformed tail is kept. For "a" followed by E3 80 80, start becomes 1, U+3000 is
    // decoded and only "a" remains.
    std::size_t pos = start;
    char32_t cp = next_scalar(s, pos);
    if (pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Trimming one side is enough: it stops at the first character that is not white space.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string> split_comma_list(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = s.find(',');
    // Without a comma the count is npos, so substr takes the whole rest as the last piece.
    const std::string_view piece = trim(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// The root locale keeps the result independent of the machine's language settings, such as the
// Turkish dotted i. The mapping can change the text's length.
std::string to_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return to_utf8(u.toUpper(icu::Locale::getRoot()));
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return to_utf8(u.toLower(icu::Locale::getRoot()));
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

// Wider than decimal digits: U+00BD (one half) and Roman numeral characters count too.
bool is_numeric(char32_t cp) {
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Bytes of multi-byte sequences are never in A-Z, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII case folding never changes the length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> split_at(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      // A separator at the very end leaves start equal to s.size(), which substr accepts, giving a
      // final empty piece.
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement turns one byte into three, so the 8 spare bytes cover four of them before the
  // string has to grow.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, pos);
    if (len == 0) {
      append_utf8(out, U'\uFFFD');
      // Moves on by a single byte, so a cut-off sequence gives one U+FFFD for each of its bytes:
      // E2 82 before "x" becomes two, then "x".
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}


}  // namespace velmora::text
