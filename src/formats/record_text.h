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

// For an ASCII delimiter and quote: whether the text holds the delimiter, the quote, LF or CR;
// and the field written at `out` as append_csv_field lays it out (at most 2 * size + 2 bytes),
// returning the end.
bool needs_csv_quotes(std::string_view text, char delimiter, char quote);
char* write_csv_field(char* out, std::string_view text, char delimiter, char quote);

// Appends the text with "&", "<", ">", '"' and "'" written as entities. Characters XML 1.0
// cannot hold at all (C0 controls other than TAB, LF and CR, U+FFFE, U+FFFF) would make the
// document unreadable, so they are written as U+FFFD; the return value counts them.
std::uint64_t append_escaped_xml_text(std::string& out, std::string_view text);

}  // namespace velmora::formats
