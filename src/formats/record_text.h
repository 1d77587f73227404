#pragma once
// Pieces of output records that every file-writing sink lays out the same way: a field of a
// delimited line and the text of an XML element.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora::formats {

// Appends the text to the line, quoted (inner quotes doubled) only when it holds the
// delimiter, the quote, LF or CR. An empty text is never quoted.
void append_csv_field(std::string& line, std::string_view text, char32_t delimiter, char32_t quote);

// For an ASCII delimiter and quote: whether the text holds the delimiter, the quote, LF or CR;
// and the field written at `out` as append_csv_field lays it out (at most 2 * size + 2 bytes),
// returning the end. Inline, as writers call them for every field of every record.
namespace csv_detail {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;

// Whether any byte of the word equals the byte spread over `pattern` (exact as a yes/no).
inline bool word_has_byte(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return ((x - kEveryByte) & ~x & (kEveryByte << 7)) != 0;
}

}  // namespace csv_detail

// Eight bytes at a time, as most fields are short texts without any of those bytes. Words may
// overlap or repeat bytes of the text, which never changes the answer, so no byte is looked
// at on its own.
inline bool needs_csv_quotes(std::string_view text, char delimiter, char quote) {
  using csv_detail::kEveryByte;
  using csv_detail::word_has_byte;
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

inline char* write_csv_field(char* out, std::string_view text, char delimiter, char quote) {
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


// Appends the text with "&", "<", ">", '"' and "'" written as entities. Characters XML 1.0
// cannot hold at all (C0 controls other than TAB, LF and CR, U+FFFE, U+FFFF) would make the
// document unreadable, so they are written as U+FFFD; the return value counts them.
std::uint64_t append_escaped_xml_text(std::string& out, std::string_view text);

}  // namespace velmora::formats
