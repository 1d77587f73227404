#pragma once
// What a json_parser node reads from its settings: the field holding the document, whether
// unreadable rows go to "reject", and the flows, each a path into the document with its fields.
// The whole record comes from the spec's config; props are never read.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::nodes::json_parser {

struct JsonParserField {
  std::string name;
  std::string type;
  std::string json_path;  // `jsonPath`
  std::string transform = "none";
  std::string on_missing = "null";  // `onMissing`
  std::optional<std::string> default_value;  // `defaultValue`; null is the same as absent
};

struct JsonParserFlow {
  std::string id;
  std::string label;
  std::string json_path;  // `jsonPath`
  bool is_array = false;
  bool merge_parent = false;
  std::vector<std::string> parent_fields;
  std::vector<JsonParserField> fields;
};

struct JsonParserConfig {
  std::string source_field;  // `sourceField`
  bool has_reject = false;   // `hasReject`
  std::vector<JsonParserFlow> flows;
};

// The config of the spec (absent: an error naming "struct JsonParserConfig").
Result<JsonParserConfig> read_json_parser_config(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::json_parser
