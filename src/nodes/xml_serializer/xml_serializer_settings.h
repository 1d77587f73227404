#pragma once
// The settings record of the xml_serializer node (XmlPlan), read from the node's `config`,
// with the node descriptions of tree mode and of row mode.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::xml_serializer {

struct XmlSourceRef {
  std::string handle;
  std::string field;
};

struct XmlTreeNode {
  std::string xml_name;
  std::string ns;
  std::string kind;
  std::vector<XmlTreeNode> children;
  std::optional<std::string> source_handle;
  std::optional<std::string> source_field;
  std::vector<XmlSourceRef> sources;
  std::optional<std::string> iter_handle;
  std::optional<std::string> group_by;
  // Shared: expression trees are read once and only ever evaluated.
  std::shared_ptr<const expr::ExprNode> expr;
  std::shared_ptr<const expr::ExprNode> condition;
};

struct XmlLegacyNode {
  std::string xml_name;
  std::string source_field;
  std::string kind;
  std::string ns;  // the "namespace" member
  std::string transform;
  std::string nullable = "omit";
  std::vector<XmlLegacyNode> children;
};

struct XmlMappingField {
  std::string source_field;
};

struct XmlMapping {
  std::vector<XmlMappingField> fields;
  bool dedup = false;
};

struct XmlPlan {
  std::string output_field = "xml_output";
  std::string root_element = "record";
  std::string root_ns_prefix;
  std::string root_namespace;
  std::string namespaces;
  bool xml_declaration = true;
  std::string encoding = "UTF-8";
  bool pretty = false;
  std::string on_error = "reject";
  bool validate = false;
  std::vector<XmlTreeNode> tree;
  std::vector<XmlLegacyNode> legacy;
  std::map<std::string, XmlMapping, std::less<>> mappings;
};

Result<XmlPlan> read_xml_plan(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::xml_serializer
