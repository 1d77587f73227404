#pragma once
// The dotted paths of the json_parser node ("$.orders[0].id", "$.orders[*]"), read once per
// flow and field and then walked for every document. There is no escape: a key cannot hold a
// ".", and "[*]" means something only at the very end of a path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmora::nodes::json_parser {

class JsonPath {
 public:
  JsonPath() = default;  // the value itself
  explicit JsonPath(std::string_view text);

  // The value found there, or nullptr.
  const json::Json* walk(const json::Json& value) const;

 private:
  struct Step {
    std::optional<std::string> key;       // a member of an object
    std::optional<std::uint64_t> index;   // then an element of an array
    bool impossible = false;              // selects nothing ("[*]", "[-1]", "[]" inside a path)
  };
  std::vector<Step> steps_;
};

// `walk_json_path`: the value at the path, or nullptr.
const json::Json* walk_json_path(const json::Json& value, std::string_view path);

// Where one field of a flow finds its value: relative to the flow's item first, then in the
// whole document.
class FieldLocator {
 public:
  FieldLocator(std::string_view flow_path, std::string_view field_path);
  // The value, or nullptr when missing (JSON null counts as missing).
  const json::Json* find(const json::Json& item, const json::Json& document) const;

 private:
  bool item_itself_ = false;
  JsonPath relative_;
  JsonPath absolute_;
};

}  // namespace velmora::nodes::json_parser
