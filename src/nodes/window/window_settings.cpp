/*
 * Reads a window node's two groups of settings from its spec. The config goes through a table of
 * members that ties each JSON name to a struct field and the reader that fills it;
 * read_window_config uses read_window_def for each list element, and an error from either comes
 * back as the Result. The props are plain texts and lists with defaults, so read_window_props
 * returns its struct directly and has no way to refuse a value.
 */
#include "nodes/window/window_settings.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::window {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

// A JSON integer within the signed 64-bit range, or null for none. A fraction, or an
// unsigned number above the range, is refused rather than rounded or wrapped.
template <std::optional<std::int64_t> WindowDef::*M>
Result<void> window_i64_member(const SettingsAt&, const Json& v, WindowDef& out) {
  if (v.is_null()) {
    out.*M = std::nullopt;
    return {};
  }
  // This test has to come before is_number_integer, which also holds for unsigned numbers: read
  // there, a value above the signed range would wrap to a negative one. So 9223372036854775807 is
  // stored and 9223372036854775808 gives the invalid value error.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return make_error(json::invalid_value(json::describe(v), "i64"));
    }
    out.*M = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out.*M = v.get<std::int64_t>();
    return {};
  }
  return make_error(json::invalid_type(json::describe(v), "i64"));
}

// The order of the table matters as well as the names, because an entry may be a positional array:
// fn comes first and null_default last. A new member belongs at the end, and the element count in
// the message has to follow it.
Result<WindowDef> read_window_def(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<WindowDef>, 7> members{{
      {"fn", plan::settings_text<WindowDef, &WindowDef::fn>, true},
      {"field", plan::settings_text<WindowDef, &WindowDef::field>},
      {"output_field", plan::settings_text<WindowDef, &WindowDef::output_field>, true},
      {"offset", window_i64_member<&WindowDef::offset>},
      {"n", window_i64_member<&WindowDef::n>},
      {"expr", expr::settings_expr<WindowDef, &WindowDef::expr>},
      {"null_default", plan::settings_optional_json<WindowDef, &WindowDef::null_default>},
  }};
  static constexpr auto record = plan::value_record("struct WindowDef", "struct WindowDef with 7 elements", 3,
                                                   plan::MemberWalk::repeats_first);
  return plan::read_settings_record<WindowDef>(at, v, record, members);
}

}  // namespace

Result<WindowConfig> read_window_config(const plan::NodeSpec& spec) {
  static constexpr std::array<SettingsMember<WindowConfig>, 1> members{{
      {"windows", plan::settings_list<WindowConfig, WindowDef, &WindowConfig::windows, read_window_def>},
  }};
  static constexpr plan::SettingsRecord record{.name = "struct WindowConfig", .walk = plan::MemberWalk::declared};
  return plan::read_settings_record<WindowConfig>(SettingsAt{&spec, "/config"}, spec.config(), record, members);
}

WindowProps read_window_props(const plan::NodeSpec& spec) {
  WindowProps p;
  p.data_source = plan::read_prop_text(spec, "dataSource", "flow");
  p.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  p.partition_by = plan::read_prop_list(spec, "partitionBy");
  const std::string order_by = plan::read_prop_text(spec, "orderBy", "");
  const std::string order_dir = plan::read_prop_text(spec, "orderDir", "asc");
  // The direction means nothing alone; it is combined with the orderBy text here, and both have to
  // be read first.
  p.order = plan::read_sort_keys(order_by, order_dir);
  return p;
}

}  // namespace velmora::nodes::window
