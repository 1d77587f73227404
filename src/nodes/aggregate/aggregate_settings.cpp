#include "nodes/aggregate/aggregate_settings.h"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "expr/expr_node_reader.h"
#include "plan/value_record_reader.h"

namespace velmora::nodes::aggregate {
namespace {

using json::Json;
using plan::ValueMember;

// The parsed document keeps only the last of a repeated member; the run preparation recorded
// the repetition in the envelope, so it is refused here as the typed reader would.
Result<void> refuse_repeated(const Json& value, const plan::NodeSpec* spec, const std::string& pointer,
                             std::span<const std::string_view> names) {
  if (!spec || !value.is_object()) return {};
  for (std::string_view name : names) {
    if (spec->member_repeated(pointer + "/" + std::string(name))) return make_error(json::duplicate_field(name));
  }
  return {};
}

Result<std::optional<expr::ExprNode>> agg_read_expr(const Json& v) {
  if (v.is_null()) return std::optional<expr::ExprNode>{};
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  return std::optional<expr::ExprNode>(std::move(*e));
}

Result<void> agg_filter_member(const Json& v, AggFunction& out) {
  auto e = agg_read_expr(v);
  if (!e) return std::move(e).take_error();
  out.filter = std::move(*e);
  return {};
}

Result<void> agg_having_member(const Json& v, AggConfigStruct& out) {
  auto e = agg_read_expr(v);
  if (!e) return std::move(e).take_error();
  out.having = std::move(*e);
  return {};
}

constexpr std::array<std::string_view, 5> kFunctionMembers = {"field", "fn", "alias", "filter", "separator"};
constexpr std::array<std::string_view, 2> kConfigMembers = {"functions", "having"};

}  // namespace

Result<AggFunction> read_agg_function(const Json& value, const plan::NodeSpec* spec, const std::string& pointer) {
  static constexpr std::array<ValueMember<AggFunction>, 5> members{{
      {"field", false, plan::value_text<AggFunction, &AggFunction::field>},
      {"fn", true, plan::value_text<AggFunction, &AggFunction::fn>},
      {"alias", true, plan::value_text<AggFunction, &AggFunction::alias>},
      {"filter", false, agg_filter_member},
      {"separator", false, plan::value_text<AggFunction, &AggFunction::separator>},
  }};
  if (auto r = refuse_repeated(value, spec, pointer, kFunctionMembers); !r) return std::move(r).take_error();
  return plan::read_value_record<AggFunction>(value, "struct AggFunction", "struct AggFunction with 5 elements",
                                              members, 3);
}

Result<std::vector<AggFunction>> read_agg_functions(const Json& value, const plan::NodeSpec* spec) {
  if (!value.is_array()) return make_error(json::invalid_type(json::describe(value), "a sequence"));
  std::vector<AggFunction> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto f = read_agg_function(value[i], spec, fmt::format("/config/functions/{}", i));
    if (!f) return std::move(f).take_error();
    out.push_back(std::move(*f));
  }
  return out;
}

Result<AggConfigStruct> read_agg_config(const Json& config, const plan::NodeSpec* spec) {
  // The functions member needs the envelope for its elements' repeated members, so it is read
  // here rather than through a member table without one.
  if (auto r = refuse_repeated(config, spec, "/config", kConfigMembers); !r) return std::move(r).take_error();
  AggConfigStruct out;
  auto read_functions = [&](const Json& v) -> Result<void> {
    auto list = read_agg_functions(v, spec);
    if (!list) return std::move(list).take_error();
    out.functions = std::move(*list);
    return {};
  };
  if (config.is_array()) {
    if (config.size() > 2) return make_error(json::invalid_length(config.size(), "fewer elements in array"));
    if (config.size() >= 1) {
      if (auto r = read_functions(config[0]); !r) return std::move(r).take_error();
    }
    if (config.size() >= 2) {
      if (auto r = agg_having_member(config[1], out); !r) return std::move(r).take_error();
    }
    return out;
  }
  if (!config.is_object()) return make_error(json::invalid_type(json::describe(config), "struct AggConfigStruct"));
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() == "functions") {
      if (auto r = read_functions(it.value()); !r) return std::move(r).take_error();
    } else if (it.key() == "having") {
      if (auto r = agg_having_member(it.value(), out); !r) return std::move(r).take_error();
    }
  }
  return out;
}

Result<AggregateSettings> read_aggregate_settings(const plan::NodeSpec& spec, std::string_view node_id) {
  AggregateSettings s;
  auto config = read_agg_config(spec.config(), &spec);
  if (!config) {
    return make_error(fmt::format("aggregate {}: invalid structured config (functions/having): {}", node_id,
                                  config.error()));
  }
  s.config = std::move(*config);
  s.data_source = plan::read_prop_text(spec, "dataSource", "flow");
  s.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  s.group_by = plan::read_prop_list(spec, "group_by");
  s.order_by = plan::read_prop_text(spec, "orderBy", "");
  s.order_dir = plan::read_prop_text(spec, "orderDir", "asc");
  if (const Json* limit = plan::get_prop(spec, "limit")) s.limit = plan::json_as_unsigned(*limit).value_or(0);
  s.null_groups = plan::read_prop_text(spec, "nullGroups", "include");
  plan::report_unused_props(spec, "aggregate", node_id);
  return s;
}

}  // namespace velmora::nodes::aggregate
