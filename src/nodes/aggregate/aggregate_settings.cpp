/*
 * Turns the JSON settings of an aggregate node into an AggregateSettings value. Parsing is driven
 * by tables: each record type has a constexpr member list, and the shared plan readers walk the
 * JSON against it. read_aggregate_settings is the entry for a whole node; it reads the structured
 * config through read_agg_config, which reads its function list with read_agg_function_at, and
 * then takes the plain props. Only the config can make it fail, since the props fall back to
 * defaults.
 */
#include "nodes/aggregate/aggregate_settings.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::aggregate {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

// Reads one function entry at the place given by `at`. The single-element, list and config readers
// all go through here, so an entry is judged alike whichever way it is reached.
Result<AggFunction> read_agg_function_at(const SettingsAt& at, const Json& value) {
  // The order is part of the format: the array form is matched by position, so ["price", "sum",
  // "total"] gives field, fn and alias. A new member belongs at the end.
  static constexpr std::array<SettingsMember<AggFunction>, 5> members{{
      {"field", plan::settings_text<AggFunction, &AggFunction::field>},
      {"fn", plan::settings_text<AggFunction, &AggFunction::fn>, true},
      {"alias", plan::settings_text<AggFunction, &AggFunction::alias>, true},
      {"filter", expr::settings_expr<AggFunction, &AggFunction::filter>},
      {"separator", plan::settings_text<AggFunction, &AggFunction::separator>},
  }};
  static constexpr auto record = plan::value_record("struct AggFunction", "struct AggFunction with 5 elements", 3,
                                                   plan::MemberWalk::repeats_first);
  return plan::read_settings_record<AggFunction>(at, value, record, members);
}

}  // namespace

Result<AggFunction> read_agg_function(const Json& value, const plan::NodeSpec* spec, const std::string& pointer) {
  return read_agg_function_at(SettingsAt{spec, pointer}, value);
}

Result<std::vector<AggFunction>> read_agg_functions(const Json& value, const plan::NodeSpec* spec) {
  return plan::read_settings_list<AggFunction>(SettingsAt{spec, "/config/functions"}, value, read_agg_function_at);
}

Result<AggConfigStruct> read_agg_config(const Json& config, const plan::NodeSpec* spec) {
  static constexpr std::array<SettingsMember<AggConfigStruct>, 2> members{{
      {"functions",
       plan::settings_list<AggConfigStruct, AggFunction, &AggConfigStruct::functions, read_agg_function_at>},
      {"having", expr::settings_expr<AggConfigStruct, &AggConfigStruct::having>},
  }};
  static constexpr plan::SettingsRecord record{.name = "struct AggConfigStruct",
                                               .walk = plan::MemberWalk::repeats_first};
  return plan::read_settings_record<AggConfigStruct>(SettingsAt{spec, "/config"}, config, record, members);
}

Result<AggregateSettings> read_aggregate_settings(const plan::NodeSpec& spec, std::string_view node_id) {
  AggregateSettings s;
  // Read before the props, so a bad config ends the call before the unused-props report is made.
  auto config = read_agg_config(spec.config(), &spec);
  if (!config) {
    return make_error(fmt::format("aggregate {}: invalid structured config (functions/having): {}", node_id,
                                  config.error()));
  }
  s.config = std::move(*config);
  // The fallbacks given here repeat the initial values in AggregateSettings; a changed default has
  // to be changed in both places.
  s.data_source = plan::read_prop_text(spec, "dataSource", "flow");
  s.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  s.group_by = plan::read_prop_list(spec, "group_by");
  s.order_by = plan::read_prop_text(spec, "orderBy", "");
  s.order_dir = plan::read_prop_text(spec, "orderDir", "asc");
  // A limit that does not convert to an unsigned number becomes 0, which means no limit, and is
  // not an error.
  if (const Json* limit = plan::get_prop(spec, "limit")) s.limit = plan::json_as_unsigned(*limit).value_or(0);
  s.null_groups = plan::read_prop_text(spec, "nullGroups", "include");
  // Has to follow the reads above, because a prop counts as used once it has been read.
  plan::report_unused_props(spec, "aggregate", node_id);
  return s;
}

}  // namespace velmora::nodes::aggregate
