#pragma once
// A whole file as one row: its bytes as base64 (or hex digits), a media type and the size.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/file_format_spec.h"
#include "formats/file_reader.h"

namespace velmora::formats {

// The media type of "binary" files by the extension after the last "." (ASCII lower-cased;
// a path without "." is compared whole); "application/octet-stream" when unknown.
std::string_view binary_mime_type(std::string_view path);

// "pdf_binary" when `is_pdf` is set: the type is "application/pdf" whatever the name.
// Fails with "cannot read '{}': {}".
Result<void> read_binary_file(const std::string& path, const FileFormatSpec& spec, bool is_pdf,
                              std::uint64_t& remaining, const FileRowCallback& on_row);

}  // namespace velmora::formats
