#pragma once
// Pieces of output records that every file-writing sink lays out the same way: a field of a
// delimited line and the text of an XML element.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::formats {

// Appends the text to the line, quoted (inner quotes doubled) only when it holds the
// delimiter, the quote, LF or CR. An empty text is never quoted.
void append_csv_field(std::string& line, std::string_view text, char32_t delimiter, char32_t quote);

// Appends the text with "&", "<", ">", '"' and "'" written as entities. Characters XML 1.0
// cannot hold at all (C0 controls other than TAB, LF and CR, U+FFFE, U+FFFF) would make the
// document unreadable, so they are written as U+FFFD; the return value counts them.
std::uint64_t append_escaped_xml_text(std::string& out, std::string_view text);

}  // namespace velmora::formats
