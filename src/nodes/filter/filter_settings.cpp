/*
 * Turns a filter's JSON config into a FilterPlan through nested member tables: the plan's table
 * reads its conditions with read_condition, whose table in turn reads the clauses with
 * read_clause. Each table pairs a JSON key with the reader that fills one field. Words such as the
 * mode or the operator are kept as plain text here; prepare_filter_conditions checks the
 * conditions later, before the first row.
 */
#include "nodes/filter/filter_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::filter {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

Result<VisualClause> read_clause(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<VisualClause>, 4> members{{
      {"field", plan::settings_text<VisualClause, &VisualClause::field>},
      {"operator", plan::settings_text<VisualClause, &VisualClause::op>},
      {"value", plan::settings_text<VisualClause, &VisualClause::value>},
      {"logic", plan::settings_text<VisualClause, &VisualClause::logic>},
  }};
  // The element count in this text is written by hand, so a new member means changing it together
  // with the array size and the table.
  static constexpr auto record = plan::value_record("struct VisualClause", "struct VisualClause with 4 elements");
  return plan::read_settings_record<VisualClause>(at, v, record, members);
}

// The keys are free, so no member table fits and the object is walked directly. Values must be
// strings: {"min": "5"} is accepted, while {"min": 5} is an error even though it is a number.
Result<void> params_member(const SettingsAt&, const Json& v, FilterCondition& out) {
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), "a map"));
  // Cleared first so that the list holds this object's entries alone. An error further on leaves
  // the entries read before it in `out`.
  out.template_params.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return make_error(json::invalid_type(json::describe(it.value()), "a string"));
    out.template_params.emplace_back(it.key(), it.value().get<std::string>());
  }
  return {};
}

Result<FilterCondition> read_condition(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<FilterCondition>, 7> members{{
      {"id", plan::settings_text<FilterCondition, &FilterCondition::id>},
      {"label", plan::settings_text<FilterCondition, &FilterCondition::label>},
      {"mode", plan::settings_text<FilterCondition, &FilterCondition::mode>},
      {"clauses", plan::settings_list<FilterCondition, VisualClause, &FilterCondition::clauses, read_clause>},
      {"templateId", plan::settings_text<FilterCondition, &FilterCondition::template_id>},
      {"templateParams", params_member},
      {"expr", expr::settings_expr<FilterCondition, &FilterCondition::expr>},
  }};
  static constexpr auto record = plan::value_record("struct FilterCondition", "struct FilterCondition with 7 elements");
  return plan::read_settings_record<FilterCondition>(at, v, record, members);
}

}  // namespace

Result<FilterPlan> read_filter_plan(const Json& config) {
  static constexpr std::array<SettingsMember<FilterPlan>, 4> members{{
      {"conditions", plan::settings_list<FilterPlan, FilterCondition, &FilterPlan::conditions, read_condition>},
      {"null_behavior", plan::settings_text<FilterPlan, &FilterPlan::null_behavior>},
      {"case_sensitive", plan::settings_bool<FilterPlan, &FilterPlan::case_sensitive>},
      {"exec_mode", plan::settings_text<FilterPlan, &FilterPlan::exec_mode>},
  }};
  static constexpr auto record = plan::value_record("struct FilterPlan", "struct FilterPlan with 4 elements");
  return plan::read_settings_record<FilterPlan>(SettingsAt{}, config, record, members);
}

Result<FilterSettings> read_filter_settings(const plan::NodeSpec& spec) { return read_filter_plan(spec.config()); }

}  // namespace velmora::nodes::filter
