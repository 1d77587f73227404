/*
 * Reads the node's JSON settings into a DqConfig. Each record type has a constant table that pairs
 * a member name with the function that reads it into one field, and plan::read_settings_record
 * works from that table. The top record reaches the rule, weight and threshold readers through its
 * own table, and an error in a nested weights or thresholds record is passed up. A new setting
 * needs a table entry, a larger array size and a new count in the record's text.
 */
#include "nodes/data_quality/dq_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::data_quality {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

// Takes the field as a template argument, so the reader is an ordinary function that can stand in
// a constexpr table.
template <std::string DqRule::*M>
constexpr SettingsMember<DqRule> rule_text(std::string_view name, bool required) {
  return {name, plan::settings_text<DqRule, M>, required};
}

// Four members are required: id, field, dimension and check_type. The bounds min and max stay text
// here because their meaning depends on the check: prepare_dq_rule reads them as counts for the
// length checks and as numbers for range.
Result<DqRule> read_dq_rule(const SettingsAt& at, const Json& v) {
  // The size must equal the number of entries. One entry too many does not compile, but one too
  // few leaves a blank entry at the end without an error.
  static constexpr std::array<SettingsMember<DqRule>, 23> members{{
      rule_text<&DqRule::id>("id", true),
      rule_text<&DqRule::field>("field", true),
      rule_text<&DqRule::label>("label", false),
      rule_text<&DqRule::dimension>("dimension", true),
      rule_text<&DqRule::severity>("severity", false),
      {"enabled", plan::settings_bool<DqRule, &DqRule::enabled>},
      rule_text<&DqRule::check_type>("check_type", true),
      rule_text<&DqRule::pattern>("pattern", false),
      rule_text<&DqRule::min>("min", false),
      rule_text<&DqRule::max>("max", false),
      rule_text<&DqRule::list>("list", false),
      rule_text<&DqRule::mat_name>("mat_name", false),
      rule_text<&DqRule::ref_field>("ref_field", false),
      rule_text<&DqRule::compare_field>("compare_field", false),
      rule_text<&DqRule::compare_op>("compare_op", false),
      {"expression", expr::settings_expr<DqRule, &DqRule::expression>},
      rule_text<&DqRule::repair>("repair", false),
      rule_text<&DqRule::repair_default>("repair_default", false),
      rule_text<&DqRule::repair_field>("repair_field", false),
      rule_text<&DqRule::repair_fields>("repair_fields", false),
      rule_text<&DqRule::repair_separator>("repair_separator", false),
      {"repair_expression", expr::settings_expr<DqRule, &DqRule::repair_expression>},
      rule_text<&DqRule::lookup_field>("lookup_field", false),
  }};
  // The count in this text is written by hand and has to follow the table.
  static constexpr auto record = plan::value_record("struct Rule", "struct Rule with 23 elements");
  return plan::read_settings_record<DqRule>(at, v, record, members);
}

// The weights are relative, as scoring divides by the sum of those in use: 1, 1, 1, 1 gives the
// same total as 2, 2, 2, 2.
Result<DqWeights> read_dq_weights(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<DqWeights>, 4> members{{
      {"completeness", plan::settings_number<DqWeights, &DqWeights::completeness>},
      {"conformity", plan::settings_number<DqWeights, &DqWeights::conformity>},
      {"consistency", plan::settings_number<DqWeights, &DqWeights::consistency>},
      {"accuracy", plan::settings_number<DqWeights, &DqWeights::accuracy>},
  }};
  static constexpr auto record = plan::value_record("struct Weights", "struct Weights with 4 elements");
  return plan::read_settings_record<DqWeights>(at, v, record, members);
}

// The level "warn" lies between the two values, from warning up to but not including valid. If
// warning is not below valid, no score gives it.
Result<DqThresholds> read_dq_thresholds(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<DqThresholds>, 2> members{{
      {"valid", plan::settings_number<DqThresholds, &DqThresholds::valid>},
      {"warning", plan::settings_number<DqThresholds, &DqThresholds::warning>},
  }};
  static constexpr auto record = plan::value_record("struct Thresholds", "struct Thresholds with 2 elements");
  return plan::read_settings_record<DqThresholds>(at, v, record, members);
}

// Adapts a reader that returns a whole record to the table's form, which writes into the config.
// The reader is a template argument, so the result is again a plain function for the table.
template <class E, E DqConfig::*M, Result<E> (*Read)(const SettingsAt&, const Json&)>
Result<void> dq_record_member(const SettingsAt& at, const Json& v, DqConfig& out) {
  auto e = Read(at, v);
  if (!e) return std::move(e).take_error();
  // Reached after a full read, so a failed record leaves the config's field as it was.
  out.*M = *e;
  return {};
}

}  // namespace

// The entry point for the settings. Reading starts from an empty position, and the nested readers
// receive theirs as an argument. Names of checks, repairs and dimensions are taken as plain text
// here and are resolved later in prepare_dq_rule.
Result<DqConfig> read_dq_config(const Json& config) {
  static constexpr std::array<SettingsMember<DqConfig>, 6> members{{
      {"rules", plan::settings_list<DqConfig, DqRule, &DqConfig::rules, read_dq_rule>},
      {"weights", dq_record_member<DqWeights, &DqConfig::weights, read_dq_weights>},
      {"thresholds", dq_record_member<DqThresholds, &DqConfig::thresholds, read_dq_thresholds>},
      {"output_field", plan::settings_text<DqConfig, &DqConfig::output_field>},
      {"show_original", plan::settings_bool<DqConfig, &DqConfig::show_original>},
      {"score_before_repair", plan::settings_bool<DqConfig, &DqConfig::score_before_repair>},
  }};
  static constexpr auto record = plan::value_record("struct DqConfig", "struct DqConfig with 6 elements");
  return plan::read_settings_record<DqConfig>(SettingsAt{}, config, record, members);
}

}  // namespace velmora::nodes::data_quality
