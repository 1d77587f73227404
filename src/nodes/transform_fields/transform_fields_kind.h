#pragma once
// The kind "transform_fields": the transform body under a second name.
#include "engine/node_kind.h"

namespace velmora::nodes::transform_fields {

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::transform_fields
