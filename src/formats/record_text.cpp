/*
 * Writes text into output records, as a delimited field or as XML element text. Both functions
 * append to the caller's string, so a record can be built up in one buffer.
 */
#include "formats/record_text.h"

#include <cstring>

#include "base/text.h"
#include "plan/row_text.h"

namespace velmora::formats {

void append_csv_field(std::string& line, std::string_view text, char32_t delimiter, char32_t quote) {
  // A separator from 0x80 up takes several bytes in UTF-8, so the comparison of single bytes below
  // could not find it.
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
    // With '"' as the quote, the text a"b is written as "a""b".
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
      // next_scalar has moved pos past the character, so the other branch copies its bytes from
      // the source as they stand.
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
        // TAB, LF and CR were handled above, so what is left below 0x20 cannot stand in XML 1.0: a
        // byte 0x01 becomes U+FFFD and adds 1 to the count.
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
