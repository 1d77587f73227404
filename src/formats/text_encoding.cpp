/*
 * Turns UTF-8 text into the bytes of a target encoding. A name is normalised first, then mapped to
 * an OutputEncoding, and the append step converts character by character while counting those it
 * had to replace; encode_text chains all of this for one whole string. No state is kept between
 * calls, so a caller may resolve the name once and append many pieces, but a multi-byte character
 * split between two pieces is not joined again.
 */
#include "formats/text_encoding.h"

#include "base/text.h"
#include "formats/text_codecs.h"
#include "formats/text_decoding.h"

namespace velmora::formats {

// Lets spellings meet in one form before they are compared: " ISO_8859_1 " becomes "iso-8859-1".
std::string normalize_encoding_name(std::string_view name) {
  std::string out = text::ascii_lower(text::trim(name));
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string unsupported_encoding_message(std::string_view normalized) {
  return "unsupported encoding '" + std::string(normalized) +
         "' (use utf-8, utf-16, iso-8859-1, windows-1252 or ascii)";
}

namespace {

// The byte of the character in the charset, or nullopt when it has none.
std::optional<unsigned char> single_byte_of(char32_t c, SingleByteCharset charset) {
  if (c < 0x80) return static_cast<unsigned char>(c);
  switch (charset) {
    case SingleByteCharset::Ascii:
      return std::nullopt;
    case SingleByteCharset::Latin1:
      // The first 256 code points are the Latin-1 bytes themselves, so U+00E9 is byte 0xE9.
      if (c <= 0xFF) return static_cast<unsigned char>(c);
      return std::nullopt;
    case SingleByteCharset::Windows1252:
      // Windows-1252 differs from Latin-1 only in 0x80-0x9F; from 0xA0 up the code point is the
      // byte.
      if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
      // The index in the table is the distance from 0x80: U+20AC stands at index 0 and gives byte
      // 0x80. Zero entries mark bytes without a character and are passed over.
      for (std::size_t i = 0; i < kWindows1252High.size(); ++i)
        if (kWindows1252High[i] != 0 && kWindows1252High[i] == c) return static_cast<unsigned char>(0x80 + i);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<OutputEncoding> output_encoding_named(std::string_view name) {
  const std::string normalized = normalize_encoding_name(name);
  if (normalized.empty() || normalized == "utf8" || normalized == "utf-8") return OutputEncoding::utf8;
  // Plain "utf-16" means little endian here. "utf-16be" matches nothing below and is refused,
  // although decode_text_bytes reads it.
  if (normalized == "utf-16" || normalized == "utf-16le") return OutputEncoding::utf16le;
  const auto charset = single_byte_charset(normalized);
  if (!charset) return std::nullopt;
  switch (*charset) {
    case SingleByteCharset::Ascii: return OutputEncoding::ascii;
    case SingleByteCharset::Latin1: return OutputEncoding::latin1;
    case SingleByteCharset::Windows1252: return OutputEncoding::windows1252;
  }
  return std::nullopt;
}

std::uint64_t append_encoded_text(std::string& out, std::string_view text, OutputEncoding encoding) {
  if (encoding == OutputEncoding::utf8) {
    // Copied as it stands, without checking that it is valid UTF-8.
    out.append(text);
    return 0;
  }
  std::uint64_t replaced = 0;
  if (encoding == OutputEncoding::utf16le) {
    // Two bytes per input byte is room enough (a four-byte sequence gives a pair of units), so
    // the units are stored through a pointer rather than pushed one by one.
    const std::size_t start = out.size();
    // The whole room is taken before p is set, as growing the string later could move its buffer
    // and leave p dangling.
    out.resize(start + text.size() * 2);
    char* p = out.data() + start;
    auto put = [&p](char32_t unit) {
      *p++ = static_cast<char>(unit & 0xFF);
      *p++ = static_cast<char>((unit >> 8) & 0xFF);
    };
    for (std::size_t pos = 0; pos < text.size();) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (byte < 0x80) {
        put(byte);
        ++pos;
        continue;
      }
      char32_t c = text::next_scalar(text, pos);
      // Beyond the basic plane a character takes a surrogate pair: U+1F600 less 0x10000 is 0xF600,
      // which gives 0xD83D from the upper ten bits and 0xDE00 from the lower ten.
      if (c >= 0x10000) {
        c -= 0x10000;
        put(0xD800 + (c >> 10));
        put(0xDC00 + (c & 0x3FF));
      } else {
        put(c);
      }
    }
    // Cuts the room that was not used: a two-byte "é" reserved four bytes but wrote two.
    out.resize(static_cast<std::size_t>(p - out.data()));
    return replaced;
  }
  const SingleByteCharset charset = encoding == OutputEncoding::ascii    ? SingleByteCharset::Ascii
                                    : encoding == OutputEncoding::latin1 ? SingleByteCharset::Latin1
                                                                         : SingleByteCharset::Windows1252;
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII are the same bytes in every charset.
    std::size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + pos, run - pos);
    pos = run;
    // The text ended within an ASCII run, so there is no character left to decode.
    if (pos == text.size()) break;
    const char32_t c = text::next_scalar(text, pos);
    if (auto byte = single_byte_of(c, charset)) {
      out.push_back(static_cast<char>(*byte));
    } else {
      // One "?" stands for a whole character, not for each of its bytes: a three-byte "€" in
      // Latin-1 gives one "?" and adds one to the count.
      out.push_back('?');
      ++replaced;
    }
  }
  return replaced;
}

Result<EncodedText> encode_text(std::string_view text, std::string_view encoding) {
  const auto named = output_encoding_named(encoding);
  if (!named) return make_error(unsupported_encoding_message(normalize_encoding_name(encoding)));
  EncodedText out;
  // Enough for the whole result, since a single-byte charset writes one byte per character and
  // UTF-16 at most two per input byte.
  out.bytes.reserve(*named == OutputEncoding::utf16le ? text.size() * 2 : text.size());
  out.replaced = append_encoded_text(out.bytes, text, *named);
  return out;
}

}  // namespace velmora::formats
