/*
 * Fills ExplodeSettings from the node's props, giving each absent prop its default and passing on
 * the error of a mapping that does not parse.
 */
#include "nodes/explode/explode_settings.h"

#include <utility>

namespace velmora::nodes::explode {

// A node left at its defaults reads without error: the source is then "materialize" with no
// dataset name, which explode_dataset refuses later.
Result<ExplodeSettings> read_explode_settings(const plan::NodeSpec& spec) {
  ExplodeSettings s;
  s.source = plan::read_prop_text(spec, "explodeSource", "materialize");
  s.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  s.flow_field = plan::read_prop_text(spec, "flowField", "");
  s.structure_type = plan::read_prop_text(spec, "structureType", "array");
  s.include_parent = plan::read_prop_bool(spec, "includeParent", false);
  s.on_empty = plan::read_prop_text(spec, "onEmpty", "skip");
  s.on_primitive = plan::read_prop_text(spec, "onPrimitive", "wrap");
  s.limit = plan::read_prop_unsigned(spec, "limit", 0);
  auto mapping = plan::parse_field_mappings(plan::read_prop_text(spec, "explodeMapping", ""));
  if (!mapping) return std::move(mapping).take_error();
  s.mapping = std::move(*mapping);
  return s;
}

}  // namespace velmora::nodes::explode
