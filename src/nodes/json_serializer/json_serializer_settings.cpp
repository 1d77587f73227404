/*
 * Turns the config of a json_serializer node into a SerPlan by means of tables that pair a JSON
 * member name with the setter of one struct field. Each record has its own reader, and a reader
 * for an outer record names the inner ones as element readers, so one call at the top reads the
 * nested lists, the mappings and the tree. Errors travel back through the Result of each reader.
 */
#include "nodes/json_serializer/json_serializer_settings.h"

#include <array>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::json_serializer {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

Result<FlowField> read_flow_field(const SettingsAt& at, const Json& v) {
  // The count is written by hand here and in the other tables. A row added without raising it does
  // not compile, while a count set too high leaves blank entries at the end.
  static constexpr std::array<SettingsMember<FlowField>, 4> members{{
      {"jsonKey", plan::settings_text<FlowField, &FlowField::json_key>},
      {"sourceField", plan::settings_text<FlowField, &FlowField::source_field>},
      {"transform", plan::settings_text<FlowField, &FlowField::transform>},
      {"nullable", plan::settings_optional_text<FlowField, &FlowField::nullable>},
  }};
  // `nullable` is read as optional so that an absent policy stays distinct from a given one.
  // flow_row_to_json needs that to know when to use the node's default.
  return plan::read_settings_record<FlowField>(at, v, {.name = "struct FlowField"}, members);
}

// The field reader is a template argument of the list setter, so it has to be declared above this
// function.
Result<FlowMapping> read_flow_mapping(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<FlowMapping>, 2> members{{
      {"fields", plan::settings_list<FlowMapping, FlowField, &FlowMapping::fields, read_flow_field>},
      {"dedup", plan::settings_bool<FlowMapping, &FlowMapping::dedup>},
  }};
  return plan::read_settings_record<FlowMapping>(at, v, {.name = "struct FlowMapping"}, members);
}

Result<SourceRef> read_source_ref(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<SourceRef>, 2> members{{
      {"handle", plan::settings_text<SourceRef, &SourceRef::handle>},
      {"field", plan::settings_text<SourceRef, &SourceRef::field>},
  }};
  return plan::read_settings_record<SourceRef>(at, v, {.name = "struct SourceRef"}, members);
}

// Reads a node and, by naming itself as the reader of "children", the whole subtree under it. The
// type text is not compared with a list here: build_json_tree treats anything but "object" and
// "array" as a plain value. Both expressions are turned into nodes once, at this point, and then
// evaluated again for each row that needs them.
Result<TreeNode> read_tree_node(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TreeNode>, 10> members{{
      {"key", plan::settings_text<TreeNode, &TreeNode::key>},
      {"type", plan::settings_text<TreeNode, &TreeNode::type>},
      {"children", plan::settings_list<TreeNode, TreeNode, &TreeNode::children, read_tree_node>},
      {"sourceHandle", plan::settings_optional_text<TreeNode, &TreeNode::source_handle>},
      {"sourceField", plan::settings_optional_text<TreeNode, &TreeNode::source_field>},
      {"sources", plan::settings_nullable_list<TreeNode, SourceRef, &TreeNode::sources, read_source_ref>},
      {"iterHandle", plan::settings_optional_text<TreeNode, &TreeNode::iter_handle>},
      {"groupBy", plan::settings_optional_text<TreeNode, &TreeNode::group_by>},
      {"exprIr", expr::settings_expr<TreeNode, &TreeNode::expr>},
      {"conditionIr", expr::settings_expr<TreeNode, &TreeNode::condition>},
  }};
  return plan::read_settings_record<TreeNode>(at, v, {.name = "struct TreeNode"}, members);
}

// Adapts the map reader to the signature of a table entry: it fills `out.mappings` in place and
// returns only success or the error.
Result<void> ser_plan_mappings(const SettingsAt& at, const Json& v, SerPlan& out) {
  return plan::read_settings_map(at, v, read_flow_mapping, false, out.mappings);
}

}  // namespace

// Names at this level use underscores, unlike the camel case of the inner records, and must match
// the settings exactly. `on_error` and `null_default` are taken as free text, so an unknown word
// is not refused here but falls to the last branch where it is used.
Result<SerPlan> read_ser_plan(const plan::NodeSpec& spec) {
  static constexpr std::array<SettingsMember<SerPlan>, 8> members{{
      {"output_field", plan::settings_text<SerPlan, &SerPlan::output_field>},
      {"pretty", plan::settings_bool<SerPlan, &SerPlan::pretty>},
      {"envelope", plan::settings_text<SerPlan, &SerPlan::envelope>},
      {"null_default", plan::settings_text<SerPlan, &SerPlan::null_default>},
      {"on_error", plan::settings_text<SerPlan, &SerPlan::on_error>},
      {"tree", plan::settings_list<SerPlan, TreeNode, &SerPlan::tree, read_tree_node>},
      {"mappings", ser_plan_mappings},
      {"apply_types", plan::settings_bool<SerPlan, &SerPlan::apply_types>},
  }};
  return plan::read_settings_record<SerPlan>(SettingsAt{&spec, "/config"}, spec.config(), {.name = "struct SerPlan"},
                                            members);
}

}  // namespace velmora::nodes::json_serializer
