#pragma once
// How a node describes the file it turns into rows. The local file source and the remote
// file source build this record from their props the same way, and the shared reader reads
// nothing else from the node.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::formats {

// One declared output field of a tabular file.
struct FieldType {
  std::string name;
  std::string physical;  // the file's column; empty means the column is named `name`
  std::string type;      // given to the field typing as it stands (may be empty)
  std::string transform;
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct FileFormatSpec {
  std::string format;    // ASCII lower case; selects the reader
  std::string encoding;  // as configured; the readers normalise it
  std::vector<FieldType> fields;
  std::string sheet_name;  // empty: the first sheet
  std::string json_path;
  std::uint64_t skip_rows = 0;
  std::uint64_t limit = 0;      // 0: no limit
  std::uint64_t start_row = 1;  // counted from 1, never 0
  char32_t delimiter = U',';
  char32_t quote_char = U'"';
  std::optional<char32_t> escape_char = U'\\';
  std::optional<char32_t> comment_char;
  bool has_header = true;
  bool json_one_record = true;  // an array target is still one record
  bool binary_hex = false;      // binary content as hex digits instead of base64
};

// Builds the spec from the node's props for the given format name. Only a malformed
// `fields` value fails ("invalid fields schema: ..."); every other setting that cannot be
// read takes its default.
Result<FileFormatSpec> parse_file_format_spec(const plan::NodeSpec& spec, std::string_view format);

// Whether the text gave member `key` of element `element` more than once (the document
// keeps one value of it).
using RepeatedFieldMember = std::function<bool(std::size_t element, std::string_view key)>;

// The declared fields from their JSON form: an array whose elements are objects
// {name, type, physical?, transform?}, none of these members given twice, or arrays
// [name, physical, type, transform?]. The error text is the reader's description of the
// first fault.
Result<std::vector<FieldType>> read_field_types(const json::Json& value, const RepeatedFieldMember& repeated = {});

}  // namespace velmora::formats
