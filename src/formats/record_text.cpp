#include "formats/record_text.h"

#include <cstring>

#include "base/text.h"
#include "plan/row_text.h"

namespace velmora::formats {

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;

// Whether any byte of the word equals the byte spread over `pattern` (exact as a yes/no).
bool word_has_byte(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return ((x - kEveryByte) & ~x & (kEveryByte << 7)) != 0;
}

}  // namespace

// Eight bytes at a time, as most fields are short texts without any of those bytes. Words may
// overlap or repeat bytes of the text, which never changes the answer, so no byte is looked
// at on its own.
bool needs_csv_quotes(std::string_view text, char delimiter, char quote) {
  const std::uint64_t d = kEveryByte * static_cast<unsigned char>(delimiter);
  const std::uint64_t q = kEveryByte * static_cast<unsigned char>(quote);
  auto special = [d, q](std::uint64_t word) {
    return word_has_byte(word, d) || word_has_byte(word, q) || word_has_byte(word, kEveryByte * '\n') ||
           word_has_byte(word, kEveryByte * '\r');
  };
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t word;
  if (n >= 8) {
    std::size_t pos = 0;
    for (; pos + 8 <= n; pos += 8) {
      std::memcpy(&word, p + pos, 8);
      if (special(word)) return true;
    }
    if (pos == n) return false;
    std::memcpy(&word, p + n - 8, 8);
    return special(word);
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return special(head | (std::uint64_t{tail} << 32));
  }
  if (n == 0) return false;
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return special((kEveryByte * byte(0) & 0xFFFFFFFFFFFFull) | byte(n / 2) << 48 | byte(n - 1) << 56);
}

char* write_csv_field(char* out, std::string_view text, char delimiter, char quote) {
  if (!needs_csv_quotes(text, delimiter, quote)) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  *out++ = quote;
  for (char c : text) {
    if (c == quote) *out++ = quote;
    *out++ = c;
  }
  *out++ = quote;
  return out;
}

void append_csv_field(std::string& line, std::string_view text, char32_t delimiter, char32_t quote) {
  if (delimiter >= 0x80 || quote >= 0x80) {
    line += plan::quote_csv_field(text, delimiter, quote);
    return;
  }
  // The common case of ASCII separators is one scan of the bytes, with no copy.
  const char d = static_cast<char>(delimiter);
  const char q = static_cast<char>(quote);
  if (!needs_csv_quotes(text, d, q)) {
    line.append(text);
    return;
  }
  line.push_back(q);
  for (char c : text) {
    if (c == q) line.push_back(q);
    line.push_back(c);
  }
  line.push_back(q);
}

std::uint64_t append_escaped_xml_text(std::string& out, std::string_view text) {
  std::uint64_t replaced = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const std::size_t start = pos;
      const char32_t c = text::next_scalar(text, pos);
      if (c == 0xFFFE || c == 0xFFFF) {
        text::append_utf8(out, U'\uFFFD');
        ++replaced;
      } else {
        out.append(text.substr(start, pos - start));
      }
      continue;
    }
    ++pos;
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t':
      case '\n':
      case '\r': out.push_back(static_cast<char>(byte)); break;
      default:
        if (byte < 0x20) {
          text::append_utf8(out, U'\uFFFD');
          ++replaced;
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  return replaced;
}

}  // namespace velmora::formats
