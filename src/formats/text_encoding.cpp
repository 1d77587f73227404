#include "formats/text_encoding.h"

#include "base/text.h"
#include "formats/text_codecs.h"
#include "formats/text_decoding.h"

namespace velmora::formats {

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
      if (c <= 0xFF) return static_cast<unsigned char>(c);
      return std::nullopt;
    case SingleByteCharset::Windows1252:
      if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
      for (std::size_t i = 0; i < kWindows1252High.size(); ++i)
        if (kWindows1252High[i] != 0 && kWindows1252High[i] == c) return static_cast<unsigned char>(0x80 + i);
      return std::nullopt;
  }
  return std::nullopt;
}

void append_utf16le_unit(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

}  // namespace

Result<EncodedText> encode_text(std::string_view text, std::string_view encoding) {
  std::string name = normalize_encoding_name(encoding);
  EncodedText out;
  if (name.empty() || name == "utf8" || name == "utf-8") {
    out.bytes.assign(text);
    return out;
  }
  if (name == "utf-16" || name == "utf-16le") {
    out.bytes.reserve(text.size() * 2);
    for (std::size_t pos = 0; pos < text.size();) {
      char32_t c = text::next_scalar(text, pos);
      if (c >= 0x10000) {
        c -= 0x10000;
        append_utf16le_unit(out.bytes, 0xD800 + (c >> 10));
        append_utf16le_unit(out.bytes, 0xDC00 + (c & 0x3FF));
      } else {
        append_utf16le_unit(out.bytes, c);
      }
    }
    return out;
  }
  auto charset = single_byte_charset(name);
  if (!charset) return make_error(unsupported_encoding_message(name));
  out.bytes.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = text::next_scalar(text, pos);
    if (auto byte = single_byte_of(c, *charset)) {
      out.bytes.push_back(static_cast<char>(*byte));
    } else {
      out.bytes.push_back('?');
      ++out.replaced;
    }
  }
  return out;
}

}  // namespace velmora::formats
