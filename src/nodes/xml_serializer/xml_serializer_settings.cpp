#include "nodes/xml_serializer/xml_serializer_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "expr/expr_node_reader.h"
#include "nodes/xml_parser/xml_config_record.h"

namespace velmora::nodes::xml_serializer {

namespace {

using json::Json;
using xml_parser::read_config_flag;
using xml_parser::read_config_record;
using xml_parser::read_config_elements;
using xml_parser::read_config_text;

constexpr std::array<std::string_view, 2> kXmlSourceRefMembers = {"handle", "field"};
constexpr std::array<std::string_view, 11> kXmlTreeNodeMembers = {
    "xmlName", "ns", "kind", "children", "sourceHandle", "sourceField", "sources", "iterHandle", "groupBy", "exprIr",
    "conditionIr"};
constexpr std::array<std::string_view, 7> kXmlLegacyNodeMembers = {"xmlName",   "sourceField", "kind",    "namespace",
                                                                   "transform", "nullable",    "children"};
constexpr std::array<std::string_view, 1> kXmlMappingFieldMembers = {"sourceField"};
constexpr std::array<std::string_view, 2> kXmlMappingMembers = {"fields", "dedup"};
constexpr std::array<std::string_view, 13> kXmlPlanMembers = {
    "output_field", "root_element", "root_ns_prefix", "root_namespace", "namespaces", "xml_declaration", "encoding",
    "pretty",       "on_error",     "validate",       "tree",           "legacy",     "mappings"};

// JSON null stands for an absent member.
Result<void> read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_config_text(v, *out);
}

Result<void> read_optional_expr(const Json& v, std::shared_ptr<const expr::ExprNode>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  out = std::make_shared<const expr::ExprNode>(std::move(*e));
  return {};
}

Result<void> read_source_ref_member(const plan::NodeSpec&, std::size_t i, const Json& v, const std::string&,
                                    XmlSourceRef& out) {
  return read_config_text(v, i == 0 ? out.handle : out.field);
}

Result<XmlSourceRef> read_source_ref(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  return read_config_record<XmlSourceRef>(spec, v, pointer, "struct XmlSourceRef", kXmlSourceRefMembers, true,
                                          read_source_ref_member);
}

Result<XmlTreeNode> read_tree_node(const plan::NodeSpec& spec, const Json& v, const std::string& pointer);

Result<void> read_tree_node_member(const plan::NodeSpec& spec, std::size_t i, const Json& v,
                                   const std::string& pointer, XmlTreeNode& out) {
  switch (i) {
    case 0: return read_config_text(v, out.xml_name);
    case 1: return read_config_text(v, out.ns);
    case 2: return read_config_text(v, out.kind);
    case 3: return read_config_elements<XmlTreeNode>(spec, v, pointer, read_tree_node, out.children);
    case 4: return read_optional_text(v, out.source_handle);
    case 5: return read_optional_text(v, out.source_field);
    case 6:
      if (v.is_null()) {
        out.sources.clear();
        return {};
      }
      return read_config_elements<XmlSourceRef>(spec, v, pointer, read_source_ref, out.sources);
    case 7: return read_optional_text(v, out.iter_handle);
    case 8: return read_optional_text(v, out.group_by);
    case 9: return read_optional_expr(v, out.expr);
    default: return read_optional_expr(v, out.condition);
  }
}

Result<XmlTreeNode> read_tree_node(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  return read_config_record<XmlTreeNode>(spec, v, pointer, "struct XmlTreeNode", kXmlTreeNodeMembers, true,
                                         read_tree_node_member);
}

Result<XmlLegacyNode> read_legacy_node(const plan::NodeSpec& spec, const Json& v, const std::string& pointer);

Result<void> read_legacy_node_member(const plan::NodeSpec& spec, std::size_t i, const Json& v,
                                     const std::string& pointer, XmlLegacyNode& out) {
  switch (i) {
    case 0: return read_config_text(v, out.xml_name);
    case 1: return read_config_text(v, out.source_field);
    case 2: return read_config_text(v, out.kind);
    case 3: return read_config_text(v, out.ns);
    case 4: return read_config_text(v, out.transform);
    case 5: return read_config_text(v, out.nullable);
    default:
      if (v.is_null()) {
        out.children.clear();
        return {};
      }
      return read_config_elements<XmlLegacyNode>(spec, v, pointer, read_legacy_node, out.children);
  }
}

Result<XmlLegacyNode> read_legacy_node(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  return read_config_record<XmlLegacyNode>(spec, v, pointer, "struct XmlLegacyNode", kXmlLegacyNodeMembers, true,
                                           read_legacy_node_member);
}

Result<void> read_mapping_field_member(const plan::NodeSpec&, std::size_t, const Json& v, const std::string&,
                                       XmlMappingField& out) {
  return read_config_text(v, out.source_field);
}

Result<XmlMappingField> read_mapping_field(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  return read_config_record<XmlMappingField>(spec, v, pointer, "struct XmlMappingField", kXmlMappingFieldMembers,
                                             true, read_mapping_field_member);
}

Result<void> read_mapping_member(const plan::NodeSpec& spec, std::size_t i, const Json& v, const std::string& pointer,
                                 XmlMapping& out) {
  if (i == 0) return read_config_elements<XmlMappingField>(spec, v, pointer, read_mapping_field, out.fields);
  return read_config_flag(v, out.dedup);
}

std::string json_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

Result<void> read_mappings(const plan::NodeSpec& spec, const Json& v, const std::string& pointer,
                           std::map<std::string, XmlMapping, std::less<>>& out) {
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), "a map"));
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string member_pointer = pointer + "/" + json_pointer_token(it.key());
    if (spec.member_repeated(member_pointer)) return make_error(json::duplicate_field(it.key()));
    auto mapping = read_config_record<XmlMapping>(spec, it.value(), member_pointer, "struct XmlMapping",
                                                  kXmlMappingMembers, true, read_mapping_member);
    if (!mapping) return std::move(mapping).take_error();
    out[it.key()] = std::move(*mapping);
  }
  return {};
}

Result<void> read_plan_member(const plan::NodeSpec& spec, std::size_t i, const Json& v, const std::string& pointer,
                              XmlPlan& out) {
  switch (i) {
    case 0: return read_config_text(v, out.output_field);
    case 1: return read_config_text(v, out.root_element);
    case 2: return read_config_text(v, out.root_ns_prefix);
    case 3: return read_config_text(v, out.root_namespace);
    case 4: return read_config_text(v, out.namespaces);
    case 5: return read_config_flag(v, out.xml_declaration);
    case 6: return read_config_text(v, out.encoding);
    case 7: return read_config_flag(v, out.pretty);
    case 8: return read_config_text(v, out.on_error);
    case 9: return read_config_flag(v, out.validate);
    case 10: return read_config_elements<XmlTreeNode>(spec, v, pointer, read_tree_node, out.tree);
    case 11: return read_config_elements<XmlLegacyNode>(spec, v, pointer, read_legacy_node, out.legacy);
    default: return read_mappings(spec, v, pointer, out.mappings);
  }
}

}  // namespace

Result<XmlPlan> read_xml_plan(const plan::NodeSpec& spec) {
  return read_config_record<XmlPlan>(spec, spec.config(), "/config", "struct XmlPlan", kXmlPlanMembers, true,
                                     read_plan_member);
}

}  // namespace velmora::nodes::xml_serializer
