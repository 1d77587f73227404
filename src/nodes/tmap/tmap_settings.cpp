/*
 * Turns a tmap node's JSON config into a TMapPlan by walking tables of members, one table per
 * record type. Each table pairs a key with the function that stores its value in the plan struct,
 * and the shared record reader does the walking. Control starts at read_tmap_settings, goes
 * through read_tmap_plan and descends through the list members into lookups, join pairs,
 * transforms, outputs and output fields. Nested readers are passed as template arguments, so each
 * one has to be defined before the table that uses it.
 */
#include "nodes/tmap/tmap_settings.h"

#include <array>
#include <string_view>
#include <span>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::tmap {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

// Adapts read_tmap_join_type to the signature a member table expects. The position argument goes
// unused, and `out` is written only once the value has been read, so an error leaves its join type
// as it was.
Result<void> join_type_member(const SettingsAt&, const Json& v, TMapLookupPlan& out) {
  auto t = read_tmap_join_type(v);
  if (!t) return std::move(t).take_error();
  out.join_type = *t;
  return {};
}

// The first two members are marked required, while `dst_key_expr` is not: an object without it
// leaves the optional empty, and `dst_field` then gives the lookup side of the key.
Result<TMapJoinPairPlan> read_join_pair(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TMapJoinPairPlan>, 3> members{{
      {"src_key_expr", expr::settings_expr<TMapJoinPairPlan, &TMapJoinPairPlan::src_key_expr>, true},
      {"dst_field", plan::settings_text<TMapJoinPairPlan, &TMapJoinPairPlan::dst_field>, true},
      {"dst_key_expr", expr::settings_expr<TMapJoinPairPlan, &TMapJoinPairPlan::dst_key_expr>},
  }};
  // The array form names the optional expression too (null for none).
  static constexpr auto record =
      plan::value_record("struct TMapJoinPairPlan", "struct TMapJoinPairPlan with 3 elements", 3);
  return plan::read_settings_record<TMapJoinPairPlan>(at, v, record, members);
}

Result<TMapLookupPlan> read_lookup(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TMapLookupPlan>, 4> members{{
      {"input_id", plan::settings_text<TMapLookupPlan, &TMapLookupPlan::input_id>, true},
      {"label", plan::settings_text<TMapLookupPlan, &TMapLookupPlan::label>, true},
      {"join_type", join_type_member, true},
      {"join_pairs",
       plan::settings_list<TMapLookupPlan, TMapJoinPairPlan, &TMapLookupPlan::join_pairs, read_join_pair>, true},
  }};
  static constexpr auto record = plan::value_record("struct TMapLookupPlan", "struct TMapLookupPlan with 4 elements");
  return plan::read_settings_record<TMapLookupPlan>(at, v, record, members);
}

// The order of this table is also the order of the array form, so a new member put in the middle
// would shift the meaning of existing arrays. With four elements the flag is not reached and stays
// false, the struct's default.
Result<TMapTransformPlan> read_transform(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TMapTransformPlan>, 5> members{{
      {"id", plan::settings_text<TMapTransformPlan, &TMapTransformPlan::id>, true},
      {"output_name", plan::settings_text<TMapTransformPlan, &TMapTransformPlan::output_name>, true},
      {"output_type", plan::settings_text<TMapTransformPlan, &TMapTransformPlan::output_type>, true},
      {"expr", expr::settings_expr<TMapTransformPlan, &TMapTransformPlan::expr>, true},
      {"once_per_main_row", plan::settings_bool<TMapTransformPlan, &TMapTransformPlan::once_per_main_row>},
  }};
  // The array form may stop after `expr`.
  static constexpr auto record =
      plan::value_record("struct TMapTransformPlan", "struct TMapTransformPlan with 5 elements", 4);
  return plan::read_settings_record<TMapTransformPlan>(at, v, record, members);
}

// The type is taken here as plain text, with no check against a list of known types. The row
// builder later compares it with "string" and hands any other text to the field conversion.
Result<TMapOutputFieldPlan> read_output_field(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TMapOutputFieldPlan>, 3> members{{
      {"name", plan::settings_text<TMapOutputFieldPlan, &TMapOutputFieldPlan::name>, true},
      {"type", plan::settings_text<TMapOutputFieldPlan, &TMapOutputFieldPlan::type>, true},
      {"expr", expr::settings_expr<TMapOutputFieldPlan, &TMapOutputFieldPlan::expr>, true},
  }};
  static constexpr auto record =
      plan::value_record("struct TMapOutputFieldPlan", "struct TMapOutputFieldPlan with 3 elements");
  return plan::read_settings_record<TMapOutputFieldPlan>(at, v, record, members);
}

// Without `filter_expr` the optional stays empty, which the row builder treats as a filter that
// passes every combination.
Result<TMapOutputPlan> read_output(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<TMapOutputPlan>, 4> members{{
      {"output_id", plan::settings_text<TMapOutputPlan, &TMapOutputPlan::output_id>, true},
      {"label", plan::settings_text<TMapOutputPlan, &TMapOutputPlan::label>, true},
      {"filter_expr", expr::settings_expr<TMapOutputPlan, &TMapOutputPlan::filter_expr>},
      {"fields", plan::settings_list<TMapOutputPlan, TMapOutputFieldPlan, &TMapOutputPlan::fields, read_output_field>,
       true},
  }};
  // The array form names the optional filter too (null for none).
  static constexpr auto record =
      plan::value_record("struct TMapOutputPlan", "struct TMapOutputPlan with 4 elements", 4);
  return plan::read_settings_record<TMapOutputPlan>(at, v, record, members);
}

}  // namespace

Result<TMapJoinType> read_tmap_join_type(const Json& value) {
  // The position of a name here is cast to the enum below, so the order must match TMapJoinType:
  // "left" is at index 1 and becomes TMapJoinType::left.
  static constexpr std::array<std::string_view, 3> names{"inner", "left", "first"};
  // Stays null for the plain string form, which has no payload to check.
  const Json* unit = nullptr;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // The externally tagged form of a unit variant: {"inner": null}.
    if (value.size() != 1) return make_error(json::invalid_value("map", "map with a single key"));
    // The size check above leaves exactly one entry, so begin() can be dereferenced.
    name = value.begin().key();
    unit = &value.begin().value();
  } else {
    return make_error(json::invalid_type(json::describe(value), "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // The payload is checked only after the name matched: {"left": 5} reports an invalid type,
    // while {"outer": 5} falls through to the unknown variant error.
    if (unit && !unit->is_null()) return make_error(json::invalid_type(json::describe(*unit), "unit variant"));
    return static_cast<TMapJoinType>(i);
  }
  return make_error(json::unknown_variant(name, std::span<const std::string_view>(names)));
}

// All five members are required, `lane_variables` included, even though the node makes no use of
// it.
Result<TMapPlan> read_tmap_plan(const Json& config) {
  static constexpr std::array<SettingsMember<TMapPlan>, 5> members{{
      {"main_input_id", plan::settings_text<TMapPlan, &TMapPlan::main_input_id>, true},
      {"lookups", plan::settings_list<TMapPlan, TMapLookupPlan, &TMapPlan::lookups, read_lookup>, true},
      {"outputs", plan::settings_list<TMapPlan, TMapOutputPlan, &TMapPlan::outputs, read_output>, true},
      {"transforms", plan::settings_list<TMapPlan, TMapTransformPlan, &TMapPlan::transforms, read_transform>, true},
      {"lane_variables",
       plan::settings_list<TMapPlan, std::string, &TMapPlan::lane_variables, plan::read_settings_string>, true},
  }};
  static constexpr auto record = plan::value_record("struct TMapPlan", "struct TMapPlan with 5 elements");
  return plan::read_settings_record<TMapPlan>(SettingsAt{}, config, record, members);
}

// TMapSettings is an alias of TMapPlan, so the result passes through without conversion.
Result<TMapSettings> read_tmap_settings(const plan::NodeSpec& spec) { return read_tmap_plan(spec.config()); }

}  // namespace velmora::nodes::tmap
