/*
 * Turns the node's JSON configuration into an XmlPlan by way of constant tables that pair a JSON
 * key with the field it fills. read_xml_plan is the entry point; its table hands the nested lists
 * and the mappings to the readers of their element types, and the two node readers name themselves
 * for children, so a whole tree is read in one call. A Result brings back either the filled plan
 * or the failure. Texts such as kind are stored as they come and get their meaning where the XML
 * is built.
 */
#include "nodes/xml_serializer/xml_serializer_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::xml_serializer {

namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

// Members by name in the record's order, or by position; a repeated one is refused where it
// is met.
constexpr plan::SettingsRecord serializer_record(std::string_view name) {
  // The order of the entries in each table below matters as much as their keys: moving or
  // inserting one changes which field a value given by position lands in.
  return {.name = name, .walk = plan::MemberWalk::declared};
}

// Given by position, the first value is the handle and the second the field.
Result<XmlSourceRef> read_source_ref(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlSourceRef>, 2> members{{
      {"handle", plan::settings_text<XmlSourceRef, &XmlSourceRef::handle>},
      {"field", plan::settings_text<XmlSourceRef, &XmlSourceRef::field>},
  }};
  return plan::read_settings_record<XmlSourceRef>(at, v, serializer_record("struct XmlSourceRef"), members);
}

// The table names this same function as the reader of children, so nesting is followed by
// recursion as deep as the input goes. The kind is not held to a list here: tree mode tests for
// attribute, cdata and group, and writes a node of another kind as an element shaped by its
// children.
Result<XmlTreeNode> read_tree_node(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlTreeNode>, 11> members{{
      {"xmlName", plan::settings_text<XmlTreeNode, &XmlTreeNode::xml_name>},
      {"ns", plan::settings_text<XmlTreeNode, &XmlTreeNode::ns>},
      {"kind", plan::settings_text<XmlTreeNode, &XmlTreeNode::kind>},
      {"children", plan::settings_list<XmlTreeNode, XmlTreeNode, &XmlTreeNode::children, read_tree_node>},
      {"sourceHandle", plan::settings_optional_text<XmlTreeNode, &XmlTreeNode::source_handle>},
      {"sourceField", plan::settings_optional_text<XmlTreeNode, &XmlTreeNode::source_field>},
      {"sources", plan::settings_nullable_list<XmlTreeNode, XmlSourceRef, &XmlTreeNode::sources, read_source_ref>},
      {"iterHandle", plan::settings_optional_text<XmlTreeNode, &XmlTreeNode::iter_handle>},
      {"groupBy", plan::settings_optional_text<XmlTreeNode, &XmlTreeNode::group_by>},
      {"exprIr", expr::settings_expr<XmlTreeNode, &XmlTreeNode::expr>},
      {"conditionIr", expr::settings_expr<XmlTreeNode, &XmlTreeNode::condition>},
  }};
  return plan::read_settings_record<XmlTreeNode>(at, v, serializer_record("struct XmlTreeNode"), members);
}

// The key here is "namespace" where a tree node has "ns", though both fill a field called ns, so a
// node description cannot be moved between the two lists unchanged.
Result<XmlLegacyNode> read_legacy_node(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlLegacyNode>, 7> members{{
      {"xmlName", plan::settings_text<XmlLegacyNode, &XmlLegacyNode::xml_name>},
      {"sourceField", plan::settings_text<XmlLegacyNode, &XmlLegacyNode::source_field>},
      {"kind", plan::settings_text<XmlLegacyNode, &XmlLegacyNode::kind>},
      {"namespace", plan::settings_text<XmlLegacyNode, &XmlLegacyNode::ns>},
      {"transform", plan::settings_text<XmlLegacyNode, &XmlLegacyNode::transform>},
      {"nullable", plan::settings_text<XmlLegacyNode, &XmlLegacyNode::nullable>},
      {"children",
       plan::settings_nullable_list<XmlLegacyNode, XmlLegacyNode, &XmlLegacyNode::children, read_legacy_node>},
  }};
  return plan::read_settings_record<XmlLegacyNode>(at, v, serializer_record("struct XmlLegacyNode"), members);
}

// A record around a single name; tree mode falls back to these names for deduplication when its
// nodes read no field of the handle.
Result<XmlMappingField> read_mapping_field(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlMappingField>, 1> members{{
      {"sourceField", plan::settings_text<XmlMappingField, &XmlMappingField::source_field>},
  }};
  return plan::read_settings_record<XmlMappingField>(at, v, serializer_record("struct XmlMappingField"), members);
}

// Tree mode looks at fields only when dedup is set.
Result<XmlMapping> read_mapping(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlMapping>, 2> members{{
      {"fields", plan::settings_list<XmlMapping, XmlMappingField, &XmlMapping::fields, read_mapping_field>},
      {"dedup", plan::settings_bool<XmlMapping, &XmlMapping::dedup>},
  }};
  return plan::read_settings_record<XmlMapping>(at, v, serializer_record("struct XmlMapping"), members);
}

// Takes the whole plan as its target so that it can stand in the table of read_xml_plan like the
// other member readers. The map is keyed by input handle, which is how tree mode looks a mapping
// up.
Result<void> read_mappings(const SettingsAt& at, const Json& v, XmlPlan& out) {
  return plan::read_settings_map(at, v, read_mapping, true, out.mappings);
}

}  // namespace

// Keys at this level equal the field names, while nested records use camel case, as in xmlName for
// xml_name.
Result<XmlPlan> read_xml_plan(const plan::NodeSpec& spec) {
  static constexpr std::array<SettingsMember<XmlPlan>, 13> members{{
      {"output_field", plan::settings_text<XmlPlan, &XmlPlan::output_field>},
      {"root_element", plan::settings_text<XmlPlan, &XmlPlan::root_element>},
      {"root_ns_prefix", plan::settings_text<XmlPlan, &XmlPlan::root_ns_prefix>},
      {"root_namespace", plan::settings_text<XmlPlan, &XmlPlan::root_namespace>},
      {"namespaces", plan::settings_text<XmlPlan, &XmlPlan::namespaces>},
      {"xml_declaration", plan::settings_bool<XmlPlan, &XmlPlan::xml_declaration>},
      {"encoding", plan::settings_text<XmlPlan, &XmlPlan::encoding>},
      {"pretty", plan::settings_bool<XmlPlan, &XmlPlan::pretty>},
      {"on_error", plan::settings_text<XmlPlan, &XmlPlan::on_error>},
      {"validate", plan::settings_bool<XmlPlan, &XmlPlan::validate>},
      {"tree", plan::settings_list<XmlPlan, XmlTreeNode, &XmlPlan::tree, read_tree_node>},
      {"legacy", plan::settings_list<XmlPlan, XmlLegacyNode, &XmlPlan::legacy, read_legacy_node>},
      {"mappings", read_mappings},
  }};
  return plan::read_settings_record<XmlPlan>(SettingsAt{&spec, "/config"}, spec.config(),
                                             serializer_record("struct XmlPlan"), members);
}

}  // namespace velmora::nodes::xml_serializer
