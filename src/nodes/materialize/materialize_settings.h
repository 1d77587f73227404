#pragma once
// What a materialize node reads from its props.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::nodes::materialize {

struct MaterializeSettings {
  std::string mode = "passthrough";    // matMode, checked once the input has ended
  std::string name;                    // matName; empty: nothing is published
  std::string key_field;               // keyField
  std::optional<std::uint64_t> max_rows;  // maxRows; none: no limit
  std::string on_overflow = "error";   // "error", else truncate to reject
  std::string on_duplicate = "all";    // all, array, keep, overwrite, error
};

// Reads the props in their order; never fails.
MaterializeSettings read_materialize_settings(const plan::NodeSpec& spec);

// The duplicate policy is one of the five; the error carries no node prefix.
Result<void> check_materialize_settings(const MaterializeSettings& settings);

}  // namespace velmora::nodes::materialize
