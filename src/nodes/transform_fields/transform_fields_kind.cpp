#include "nodes/transform_fields/transform_fields_kind.h"

#include "nodes/transform/transform_node.h"

namespace velmora::nodes::transform_fields {

engine::NodeKindDefinition kind_definition() {
  engine::NodeKindDefinition definition = transform::kind_definition();
  definition.kind = "transform_fields";
  // Refused under the word of the body it shares.
  definition.refusal_word = "transform";
  return definition;
}

}  // namespace velmora::nodes::transform_fields
