#include "nodes/data_quality/dq_settings.h"

#include <array>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/value_record_reader.h"

namespace velmora::nodes::data_quality {
namespace {

using json::Json;
using plan::ValueMember;

// Integers are taken as the same floating-point value.
template <class T, double T::*M>
Result<void> dq_number(const Json& v, T& out) {
  if (!v.is_number()) return make_error(json::invalid_type(json::describe(v), "f64"));
  out.*M = v.get<double>();
  return {};
}

// Null and absence both mean no expression.
template <std::optional<expr::ExprNode> DqRule::*M>
Result<void> dq_expression(const Json& v, DqRule& out) {
  if (v.is_null()) {
    (out.*M).reset();
    return {};
  }
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  out.*M = std::move(*e);
  return {};
}

template <std::string DqRule::*M>
constexpr ValueMember<DqRule> rule_text(std::string_view name, bool required) {
  return {name, required, plan::value_text<DqRule, M>};
}

Result<DqRule> read_dq_rule(const Json& v) {
  static constexpr std::array<ValueMember<DqRule>, 23> members{{
      rule_text<&DqRule::id>("id", true),
      rule_text<&DqRule::field>("field", true),
      rule_text<&DqRule::label>("label", false),
      rule_text<&DqRule::dimension>("dimension", true),
      rule_text<&DqRule::severity>("severity", false),
      {"enabled", false, plan::value_bool<DqRule, &DqRule::enabled>},
      rule_text<&DqRule::check_type>("check_type", true),
      rule_text<&DqRule::pattern>("pattern", false),
      rule_text<&DqRule::min>("min", false),
      rule_text<&DqRule::max>("max", false),
      rule_text<&DqRule::list>("list", false),
      rule_text<&DqRule::mat_name>("mat_name", false),
      rule_text<&DqRule::ref_field>("ref_field", false),
      rule_text<&DqRule::compare_field>("compare_field", false),
      rule_text<&DqRule::compare_op>("compare_op", false),
      {"expression", false, dq_expression<&DqRule::expression>},
      rule_text<&DqRule::repair>("repair", false),
      rule_text<&DqRule::repair_default>("repair_default", false),
      rule_text<&DqRule::repair_field>("repair_field", false),
      rule_text<&DqRule::repair_fields>("repair_fields", false),
      rule_text<&DqRule::repair_separator>("repair_separator", false),
      {"repair_expression", false, dq_expression<&DqRule::repair_expression>},
      rule_text<&DqRule::lookup_field>("lookup_field", false),
  }};
  return plan::read_value_record<DqRule>(v, "struct Rule", "struct Rule with 23 elements", members);
}

Result<void> dq_rules_member(const Json& v, DqConfig& out) {
  auto list = plan::read_value_list<DqRule>(v, read_dq_rule);
  if (!list) return std::move(list).take_error();
  out.rules = std::move(*list);
  return {};
}

Result<void> dq_weights_member(const Json& v, DqConfig& out) {
  static constexpr std::array<ValueMember<DqWeights>, 4> members{{
      {"completeness", false, dq_number<DqWeights, &DqWeights::completeness>},
      {"conformity", false, dq_number<DqWeights, &DqWeights::conformity>},
      {"consistency", false, dq_number<DqWeights, &DqWeights::consistency>},
      {"accuracy", false, dq_number<DqWeights, &DqWeights::accuracy>},
  }};
  auto w = plan::read_value_record<DqWeights>(v, "struct Weights", "struct Weights with 4 elements", members);
  if (!w) return std::move(w).take_error();
  out.weights = *w;
  return {};
}

Result<void> dq_thresholds_member(const Json& v, DqConfig& out) {
  static constexpr std::array<ValueMember<DqThresholds>, 2> members{{
      {"valid", false, dq_number<DqThresholds, &DqThresholds::valid>},
      {"warning", false, dq_number<DqThresholds, &DqThresholds::warning>},
  }};
  auto t = plan::read_value_record<DqThresholds>(v, "struct Thresholds", "struct Thresholds with 2 elements", members);
  if (!t) return std::move(t).take_error();
  out.thresholds = *t;
  return {};
}

}  // namespace

Result<DqConfig> read_dq_config(const Json& config) {
  static constexpr std::array<ValueMember<DqConfig>, 6> members{{
      {"rules", false, dq_rules_member},
      {"weights", false, dq_weights_member},
      {"thresholds", false, dq_thresholds_member},
      {"output_field", false, plan::value_text<DqConfig, &DqConfig::output_field>},
      {"show_original", false, plan::value_bool<DqConfig, &DqConfig::show_original>},
      {"score_before_repair", false, plan::value_bool<DqConfig, &DqConfig::score_before_repair>},
  }};
  return plan::read_value_record<DqConfig>(config, "struct DqConfig", "struct DqConfig with 6 elements", members);
}

}  // namespace velmora::nodes::data_quality
