/*
 * Turns the bytes of a text file into UTF-8 according to a named encoding. decode_text_bytes
 * normalizes the name and picks the path. UTF-8 input is checked and refused at its first invalid
 * byte, while the UTF-16 and single-byte paths do not fail and put U+FFFD where a unit or byte has
 * no character. The helpers also work alone, on names already normalized or on text gathered piece
 * by piece.
 */
#include "formats/text_decoding.h"

#include <vector>

#include "base/text.h"
#include "formats/text_codecs.h"
#include "formats/text_encoding.h"

namespace velmora::formats {

// Compares exactly, so the name must have been normalized first; an unknown name gives nullopt,
// which callers use to try or report something else.
std::optional<SingleByteCharset> single_byte_charset(std::string_view n) {
  if (n == "ascii" || n == "us-ascii") return SingleByteCharset::Ascii;
  if (n == "latin1" || n == "latin-1" || n == "iso-8859-1") return SingleByteCharset::Latin1;
  if (n == "cp1252" || n == "windows-1252") return SingleByteCharset::Windows1252;
  return std::nullopt;
}

bool is_single_byte_encoding(std::string_view normalized) { return single_byte_charset(normalized).has_value(); }

char32_t decode_single_byte(unsigned char byte, SingleByteCharset charset) {
  if (byte < 0x80) return byte;
  switch (charset) {
    case SingleByteCharset::Ascii:
      return U'\uFFFD';
    case SingleByteCharset::Latin1:
      return byte;
    case SingleByteCharset::Windows1252:
      // From 0xA0 up this charset agrees with Latin-1. Taking those bytes out first leaves 0x80 to
      // 0x9F, so the table index stays within 0 to 31.
      if (byte >= 0xA0) return byte;
      // A zero entry marks a byte without a character, which falls through to U+FFFD.
      if (char32_t c = kWindows1252High[byte - 0x80]) return c;
      return U'\uFFFD';
  }
  return U'\uFFFD';
}

void append_single_byte_text(std::string_view bytes, SingleByteCharset charset, std::string& out) {
  // A lower bound only: a byte from 0x80 up takes two or three bytes in UTF-8, and the string
  // grows as needed.
  out.reserve(out.size() + bytes.size());
  for (char b : bytes) {
    auto byte = static_cast<unsigned char>(b);
    if (byte < 0x80)
      out.push_back(b);
    else
      text::append_utf8(out, decode_single_byte(byte, charset));
  }
}

std::string decode_utf16_lossy(std::span<const char16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        char32_t low = units[++i];
        // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The increment above consumes the low half, so it is not decoded again.
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      } else {
        // Only the lone high half is replaced; the unit after it is decoded on its own in the next
        // pass.
        text::append_utf8(out, U'\uFFFD');
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, U'\uFFFD');
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = text::utf8_sequence_length(bytes, pos);
    // A length of 0 marks an invalid sequence, so pos stays at its first byte. The result equals
    // the size of the input only when all of it is valid.
    if (len == 0) break;
    pos += len;
  }
  return pos;
}

namespace {

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  // A byte order mark overrides the order the caller asked for and is removed, so it does not show
  // up in the text.
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      big_endian = false;
      bytes.remove_prefix(2);
    } else if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      bytes.remove_prefix(2);
    }
  }
  // The halving rounds down, so an odd last byte is left out: 5 bytes make 2 units.
  std::vector<char16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    // In little-endian order the bytes 0x41 0x00 give hi 0x00 and lo 0x41, the letter A.
    auto hi = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 0 : 1)]);
    auto lo = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 1 : 0)]);
    units[i] = static_cast<char16_t>((hi << 8) | lo);
  }
  return decode_utf16_lossy(units);
}

}  // namespace

Result<std::string> decode_text_bytes(std::string_view bytes, std::string_view encoding) {
  std::string name = normalize_encoding_name(encoding);
  // An empty name means UTF-8.
  if (name.empty() || name == "utf8" || name == "utf-8") {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    std::size_t valid = valid_utf8_prefix(bytes);
    if (valid != bytes.size())
      return make_error("the file is not valid UTF-8 (byte " + std::to_string(valid) +
                        "): choose the right encoding in the panel");
    return std::string(bytes);
  }
  if (name == "utf-16" || name == "utf-16le") return decode_utf16(bytes, false);
  if (name == "utf-16be") return decode_utf16(bytes, true);
  if (auto charset = single_byte_charset(name)) {
    std::string out;
    append_single_byte_text(bytes, *charset, out);
    return out;
  }
  return make_error(unsupported_encoding_message(name));
}

}  // namespace velmora::formats
