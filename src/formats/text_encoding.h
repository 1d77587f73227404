#pragma once
// Output text encoding: files are produced as UTF-8 and converted just before their bytes
// reach the file. A character the target cannot hold never fails the write: it becomes "?"
// and is counted, so the node can report the total once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::formats {

// Surrounding white space removed, ASCII letters lower-cased, "_" turned into "-".
std::string normalize_encoding_name(std::string_view name);

// "unsupported encoding '{}' (use utf-8, utf-16, iso-8859-1, windows-1252 or ascii)"
std::string unsupported_encoding_message(std::string_view normalized);

enum class OutputEncoding { utf8, utf16le, ascii, latin1, windows1252 };

// The encoding of a name as encode_text reads it (normalised here); nullopt for any other name.
std::optional<OutputEncoding> output_encoding_named(std::string_view name);

// Appends the UTF-8 text in the encoding; returns how many characters were written as "?".
std::uint64_t append_encoded_text(std::string& out, std::string_view text, OutputEncoding encoding);

struct EncodedText {
  std::string bytes;
  std::uint64_t replaced = 0;  // characters written as "?"
};

// The UTF-8 text in the named encoding: empty/"utf8"/"utf-8" unchanged, "ascii"/"us-ascii",
// "latin1"/"latin-1"/"iso-8859-1", "cp1252"/"windows-1252", "utf-16"/"utf-16le" (little
// endian, no byte-order mark). The name is normalised here; any other name is refused.
Result<EncodedText> encode_text(std::string_view text, std::string_view encoding);

}  // namespace velmora::formats
