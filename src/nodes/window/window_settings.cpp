#include "nodes/window/window_settings.h"

#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "expr/expr_node_reader.h"
#include "plan/value_record_reader.h"

namespace velmora::nodes::window {
namespace {

using json::Json;
using plan::ValueMember;

// A JSON integer within the signed 64-bit range, or null for none. A fraction, or an
// unsigned number above the range, is refused rather than rounded or wrapped.
template <std::optional<std::int64_t> WindowDef::*M>
Result<void> window_i64_member(const Json& v, WindowDef& out) {
  if (v.is_null()) {
    out.*M = std::nullopt;
    return {};
  }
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

Result<void> window_expr_member(const Json& v, WindowDef& out) {
  if (v.is_null()) {
    out.expr = std::nullopt;
    return {};
  }
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  out.expr = std::move(*e);
  return {};
}

Result<void> window_default_member(const Json& v, WindowDef& out) {
  if (v.is_null()) {
    out.null_default = std::nullopt;
  } else {
    out.null_default = v;
  }
  return {};
}

constexpr std::array<ValueMember<WindowDef>, 7> kWindowDefMembers{{
    {"fn", true, plan::value_text<WindowDef, &WindowDef::fn>},
    {"field", false, plan::value_text<WindowDef, &WindowDef::field>},
    {"output_field", true, plan::value_text<WindowDef, &WindowDef::output_field>},
    {"offset", false, window_i64_member<&WindowDef::offset>},
    {"n", false, window_i64_member<&WindowDef::n>},
    {"expr", false, window_expr_member},
    {"null_default", false, window_default_member},
}};

// The document keeps the last of a repeated key; the envelope records where that happened.
Result<void> refuse_repeated_members(const plan::NodeSpec& spec, const std::string& pointer,
                                     std::span<const ValueMember<WindowDef>> members) {
  for (const auto& m : members) {
    if (spec.member_repeated(pointer + "/" + std::string(m.name))) return make_error(json::duplicate_field(m.name));
  }
  return {};
}

Result<WindowDef> read_window_def(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  if (v.is_object()) {
    if (auto r = refuse_repeated_members(spec, pointer, kWindowDefMembers); !r) return std::move(r).take_error();
  }
  return plan::read_value_record<WindowDef>(v, "struct WindowDef", "struct WindowDef with 7 elements",
                                            kWindowDefMembers, 3);
}

Result<std::vector<WindowDef>> read_window_list(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<WindowDef> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto def = read_window_def(spec, v[i], fmt::format("{}/{}", pointer, i));
    if (!def) return std::move(def).take_error();
    out.push_back(std::move(*def));
  }
  return out;
}

}  // namespace

Result<WindowConfig> read_window_config(const plan::NodeSpec& spec) {
  const Json& config = spec.config();
  WindowConfig out;
  if (config.is_array()) {
    if (config.size() > 1) return make_error(json::invalid_length(config.size(), "fewer elements in array"));
    if (config.empty()) return out;
    auto list = read_window_list(spec, config[0], "/config/0");
    if (!list) return std::move(list).take_error();
    out.windows = std::move(*list);
    return out;
  }
  if (!config.is_object()) return make_error(json::invalid_type(json::describe(config), "struct WindowConfig"));
  if (spec.member_repeated("/config/windows")) return make_error(json::duplicate_field("windows"));
  auto it = config.find("windows");
  if (it == config.end()) return out;
  auto list = read_window_list(spec, *it, "/config/windows");
  if (!list) return std::move(list).take_error();
  out.windows = std::move(*list);
  return out;
}

WindowProps read_window_props(const plan::NodeSpec& spec) {
  WindowProps p;
  p.data_source = plan::read_prop_text(spec, "dataSource", "flow");
  p.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  p.partition_by = plan::read_prop_list(spec, "partitionBy");
  const std::string order_by = plan::read_prop_text(spec, "orderBy", "");
  const std::string order_dir = plan::read_prop_text(spec, "orderDir", "asc");
  p.order = plan::read_sort_keys(order_by, order_dir);
  return p;
}

}  // namespace velmora::nodes::window
