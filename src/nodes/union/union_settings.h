#pragma once
// What a union node reads from its spec's config (UnionConfig): the mode, the unified output
// fields with their source field per input, and how rows are tagged and gaps filled.
#include <string>
#include <vector>

#include "base/result.h"
#include "plan/name_map.h"
#include "plan/node_spec.h"

namespace velmora::nodes::union_ {

struct UnionField {
  std::string name;
  plan::NameMap<std::string> from;  // input handle id -> source field
};

struct UnionSettings {
  std::string mode = "concat";
  std::vector<UnionField> fields;
  std::string missing_field = "null";
  bool add_source_field = false;
  std::string source_field_name = "_union_source";
  std::string zip_mismatch = "truncate";
  plan::NameMap<std::string> handle_labels;
};

// The config as an object (unknown members ignored, a repeated one refused) or as an array of
// the member values in order. Errors are the reader's text, without the node's prefix.
Result<UnionSettings> read_union_settings(const plan::NodeSpec& spec);

// The label of an input handle: its handle_labels entry, else the id.
const std::string& union_handle_label(const UnionSettings& settings, const std::string& handle);

}  // namespace velmora::nodes::union_
