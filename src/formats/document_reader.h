#pragma once
// Whole-document formats: a JSON document ("json") as one record or one per array element,
// JSON Lines ("jsonl", "ndjson") one record per non-blank line, and an XML document ("xml")
// delivered whole as text for the nodes that parse XML.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "formats/file_format_spec.h"
#include "formats/file_reader.h"

namespace velmora::formats {

// `raw`: the value's compact JSON text (members in document order); `content`: the value.
plan::Row json_document_row(json::Json value);

// The value `path` selects: "$" and "." separate keys, "[n]" picks an array element.
// Fails with "JSON path '{}': no '{}' key", "JSON path '{}': bad index '[{}'" or
// "JSON path '{}': index {} out of range".
Result<const json::Json*> select_json_path(const json::Json& document, std::string_view path);

Result<void> read_json_document(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                const FileRowCallback& on_row);
Result<void> read_json_lines(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                             const FileRowCallback& on_row);
Result<void> read_xml_document(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                               const FileRowCallback& on_row);

}  // namespace velmora::formats
