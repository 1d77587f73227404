#pragma once
// What an explode node reads from its props. Texts stay as written: which source and which
// structure apply is decided by the body, in its own order of refusals.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "plan/field_mapping.h"
#include "plan/node_spec.h"

namespace velmora::nodes::explode {

struct ExplodeSettings {
  std::string source = "materialize";  // explodeSource
  std::string materialize_name;        // materializeName
  std::string flow_field;              // flowField
  std::string structure_type = "array";
  bool include_parent = false;
  std::string on_empty = "skip";       // "null_row", "error", else skip
  std::string on_primitive = "wrap";   // "skip", "error", else wrap
  std::uint64_t limit = 0;             // 0: none
  // explodeMapping, read only as text: a JSON array given directly is ignored.
  plan::FieldMappingState mapping;
};

// Fails only on a mapping text that does not read ("invalid field mapping: {}").
Result<ExplodeSettings> read_explode_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::explode
