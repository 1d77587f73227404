#pragma once
// Bytes of a text file into UTF-8 text for a configured encoding name. The whole-file
// readers decode through decode_text_bytes; the streaming line source uses the single-byte
// tables directly; database fetches of wide columns use decode_utf16_lossy.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::formats {

enum class SingleByteCharset { Ascii, Latin1, Windows1252 };

// The single-byte charset of an already normalised name: "ascii"/"us-ascii",
// "latin1"/"latin-1"/"iso-8859-1", "cp1252"/"windows-1252"; nullopt for every other name.
std::optional<SingleByteCharset> single_byte_charset(std::string_view normalized);
bool is_single_byte_encoding(std::string_view normalized);
// Bytes the charset does not define (0x80-0xFF in ASCII, five holes of Windows-1252) give
// U+FFFD.
char32_t decode_single_byte(unsigned char byte, SingleByteCharset charset);
// Appends the UTF-8 form of every byte; never fails.
void append_single_byte_text(std::string_view bytes, SingleByteCharset charset, std::string& out);

// Unpaired surrogates give U+FFFD; never fails.
std::string decode_utf16_lossy(std::span<const char16_t> units);

// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Decodes by the (normalised here) name: empty/"utf8"/"utf-8" validated with a leading
// byte-order mark removed; "utf-16"/"utf-16le"/"utf-16be" with a byte-order mark winning
// over the name and an odd last byte dropped; the single-byte names byte by byte.
// Fails on an unknown name and on invalid UTF-8.
Result<std::string> decode_text_bytes(std::string_view bytes, std::string_view encoding);

}  // namespace velmora::formats
