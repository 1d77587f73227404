#pragma once
// Tree mode of the xml_serializer: one document body from all the rows of all input handles,
// written from a tree of node descriptions (elements, attributes, CDATA elements, repeated per
// row or per group of a handle, values from a field or an expression, conditions).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/xml_serializer/xml_serializer_settings.h"
#include "plan/plan.h"
#include "plan/row.h"

namespace velmora::nodes::xml_serializer {

// Rows are only read while a body is built: handles share them, and a group narrows a handle
// by replacing its list, never by copying rows.
using XmlHandleRowList = std::shared_ptr<const std::vector<const plan::Row*>>;
using XmlHandleRows = std::map<std::string, XmlHandleRowList, std::less<>>;
// The row an enclosing repeated element stands at, per handle.
using XmlCurrentRows = std::vector<std::pair<std::string_view, const plan::Row*>>;

struct XmlNodeSkipped {};
struct XmlNodeNoValue {};
using XmlNodeValue = std::variant<XmlNodeSkipped, XmlNodeNoValue, std::string>;

XmlNodeValue eval_xml_node_value(const XmlTreeNode& node, const plan::Row& node_row, const XmlCurrentRows* current,
                                 const XmlHandleRows& handles, const plan::LaneVariables& variables);

// Field names the nodes read from the handle (sourceField, then sources), each once, depth first.
std::vector<std::string> collect_xml_handle_fields(const std::vector<XmlTreeNode>& nodes, std::string_view handle);

std::string build_xml_tree(const std::vector<XmlTreeNode>& nodes, const XmlHandleRows& handles,
                           const std::map<std::string, XmlMapping, std::less<>>& mappings,
                           const std::vector<XmlTreeNode>& tree, unsigned level, bool pretty,
                           const XmlCurrentRows* current, const plan::LaneVariables& variables);

}  // namespace velmora::nodes::xml_serializer
