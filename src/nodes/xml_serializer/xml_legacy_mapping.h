#pragma once
// Row mode of the xml_serializer: one document body per row, each node description mapping a
// field to an element, an attribute or a CDATA element, or grouping nested descriptions.
#include <string>
#include <string_view>
#include <vector>

#include "nodes/xml_serializer/xml_serializer_settings.h"
#include "plan/row.h"

namespace velmora::nodes::xml_serializer {

std::string write_xml_mapping_element(const plan::Row& row, const std::vector<XmlLegacyNode>& nodes, unsigned level,
                                      bool pretty);

// "trim", "to_int", "to_float", "to_bool", "to_date", "uppercase", "lowercase"; any other name
// leaves the text as it is.
std::string apply_xml_value_transform(std::string text, std::string_view transform);

}  // namespace velmora::nodes::xml_serializer
