#include "nodes/filter/filter_settings.h"

#include <array>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/value_record_reader.h"

namespace velmora::nodes::filter {
namespace {

using json::Json;
using plan::ValueMember;

Result<VisualClause> read_clause(const Json& v) {
  static constexpr std::array<ValueMember<VisualClause>, 4> members{{
      {"field", false, plan::value_text<VisualClause, &VisualClause::field>},
      {"operator", false, plan::value_text<VisualClause, &VisualClause::op>},
      {"value", false, plan::value_text<VisualClause, &VisualClause::value>},
      {"logic", false, plan::value_text<VisualClause, &VisualClause::logic>},
  }};
  return plan::read_value_record<VisualClause>(v, "struct VisualClause", "struct VisualClause with 4 elements",
                                               members);
}

Result<void> clauses_member(const Json& v, FilterCondition& out) {
  auto list = plan::read_value_list<VisualClause>(v, read_clause);
  if (!list) return std::move(list).take_error();
  out.clauses = std::move(*list);
  return {};
}

Result<void> params_member(const Json& v, FilterCondition& out) {
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), "a map"));
  out.template_params.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return make_error(json::invalid_type(json::describe(it.value()), "a string"));
    out.template_params.emplace_back(it.key(), it.value().get<std::string>());
  }
  return {};
}

Result<void> expr_member(const Json& v, FilterCondition& out) {
  if (v.is_null()) {
    out.expr.reset();
    return {};
  }
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  out.expr = std::move(*e);
  return {};
}

Result<FilterCondition> read_condition(const Json& v) {
  static constexpr std::array<ValueMember<FilterCondition>, 7> members{{
      {"id", false, plan::value_text<FilterCondition, &FilterCondition::id>},
      {"label", false, plan::value_text<FilterCondition, &FilterCondition::label>},
      {"mode", false, plan::value_text<FilterCondition, &FilterCondition::mode>},
      {"clauses", false, clauses_member},
      {"templateId", false, plan::value_text<FilterCondition, &FilterCondition::template_id>},
      {"templateParams", false, params_member},
      {"expr", false, expr_member},
  }};
  return plan::read_value_record<FilterCondition>(v, "struct FilterCondition",
                                                  "struct FilterCondition with 7 elements", members);
}

Result<void> conditions_member(const Json& v, FilterPlan& out) {
  auto list = plan::read_value_list<FilterCondition>(v, read_condition);
  if (!list) return std::move(list).take_error();
  out.conditions = std::move(*list);
  return {};
}

}  // namespace

Result<FilterPlan> read_filter_plan(const Json& config) {
  static constexpr std::array<ValueMember<FilterPlan>, 4> members{{
      {"conditions", false, conditions_member},
      {"null_behavior", false, plan::value_text<FilterPlan, &FilterPlan::null_behavior>},
      {"case_sensitive", false, plan::value_bool<FilterPlan, &FilterPlan::case_sensitive>},
      {"exec_mode", false, plan::value_text<FilterPlan, &FilterPlan::exec_mode>},
  }};
  return plan::read_value_record<FilterPlan>(config, "struct FilterPlan", "struct FilterPlan with 4 elements",
                                             members);
}

Result<FilterSettings> read_filter_settings(const plan::NodeSpec& spec) { return read_filter_plan(spec.config()); }

}  // namespace velmora::nodes::filter
