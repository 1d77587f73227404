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
  static constexpr std::array<SettingsMember<FlowField>, 4> members{{
      {"jsonKey", plan::settings_text<FlowField, &FlowField::json_key>},
      {"sourceField", plan::settings_text<FlowField, &FlowField::source_field>},
      {"transform", plan::settings_text<FlowField, &FlowField::transform>},
      {"nullable", plan::settings_optional_text<FlowField, &FlowField::nullable>},
  }};
  return plan::read_settings_record<FlowField>(at, v, "struct FlowField", members);
}

Result<FlowMapping> read_flow_mapping(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<FlowMapping>, 2> members{{
      {"fields", plan::settings_list<FlowMapping, FlowField, &FlowMapping::fields, read_flow_field>},
      {"dedup", plan::settings_bool<FlowMapping, &FlowMapping::dedup>},
  }};
  return plan::read_settings_record<FlowMapping>(at, v, "struct FlowMapping", members);
}

Result<SourceRef> read_source_ref(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<SourceRef>, 2> members{{
      {"handle", plan::settings_text<SourceRef, &SourceRef::handle>},
      {"field", plan::settings_text<SourceRef, &SourceRef::field>},
  }};
  return plan::read_settings_record<SourceRef>(at, v, "struct SourceRef", members);
}

Result<TreeNode> read_tree_node(const SettingsAt& at, const Json& v);

Result<void> tree_node_sources(const SettingsAt& at, const Json& v, TreeNode& out) {
  if (v.is_null()) {
    out.sources.reset();
    return {};
  }
  auto list = plan::read_settings_list<SourceRef>(at, v, read_source_ref);
  if (!list) return std::move(list).take_error();
  out.sources = std::move(*list);
  return {};
}

Result<std::optional<expr::ExprNode>> read_optional_expr(const Json& v) {
  if (v.is_null()) return std::optional<expr::ExprNode>();
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  return std::optional<expr::ExprNode>(std::move(*e));
}

Result<void> tree_node_expr(const SettingsAt&, const Json& v, TreeNode& out) {
  auto e = read_optional_expr(v);
  if (!e) return std::move(e).take_error();
  out.expr = std::move(*e);
  return {};
}

Result<void> tree_node_condition(const SettingsAt&, const Json& v, TreeNode& out) {
  auto e = read_optional_expr(v);
  if (!e) return std::move(e).take_error();
  out.condition = std::move(*e);
  return {};
}

Result<TreeNode> read_tree_node(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TreeNode>, 10> members{{
      {"key", plan::settings_text<TreeNode, &TreeNode::key>},
      {"type", plan::settings_text<TreeNode, &TreeNode::type>},
      {"children", plan::settings_list<TreeNode, TreeNode, &TreeNode::children, read_tree_node>},
      {"sourceHandle", plan::settings_optional_text<TreeNode, &TreeNode::source_handle>},
      {"sourceField", plan::settings_optional_text<TreeNode, &TreeNode::source_field>},
      {"sources", tree_node_sources},
      {"iterHandle", plan::settings_optional_text<TreeNode, &TreeNode::iter_handle>},
      {"groupBy", plan::settings_optional_text<TreeNode, &TreeNode::group_by>},
      {"exprIr", tree_node_expr},
      {"conditionIr", tree_node_condition},
  }};
  return plan::read_settings_record<TreeNode>(at, v, "struct TreeNode", members);
}

Result<void> ser_plan_mappings(const SettingsAt& at, const Json& v, SerPlan& out) {
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), "a map"));
  out.mappings.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto m = read_flow_mapping(at.child(it.key()), it.value());
    if (!m) return std::move(m).take_error();
    out.mappings[it.key()] = std::move(*m);
  }
  return {};
}

}  // namespace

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
  return plan::read_settings_record<SerPlan>(SettingsAt{&spec, "/config"}, spec.config(), "struct SerPlan", members);
}

}  // namespace velmora::nodes::json_serializer
