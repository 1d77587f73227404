#include "nodes/tmap/tmap_settings.h"

#include <array>
#include <span>
#include <utility>

#include "expr/expr_node_reader.h"
#include "plan/value_record_reader.h"

namespace velmora::nodes::tmap {
namespace {

using json::Json;
using plan::ValueMember;

template <class T, expr::ExprNode T::*M>
Result<void> expr_member(const Json& v, T& out) {
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  out.*M = std::move(*e);
  return {};
}

// JSON null means none, without asking the expression reader.
template <class T, std::optional<expr::ExprNode> T::*M>
Result<void> optional_expr_member(const Json& v, T& out) {
  if (v.is_null()) {
    out.*M = std::nullopt;
    return {};
  }
  auto e = expr::parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  out.*M = std::move(*e);
  return {};
}

template <class T, class E, std::vector<E> T::*M, Result<E> (*ReadOne)(const Json&)>
Result<void> list_member(const Json& v, T& out) {
  auto list = plan::read_value_list<E>(v, ReadOne);
  if (!list) return std::move(list).take_error();
  out.*M = std::move(*list);
  return {};
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  return v.get<std::string>();
}

Result<void> join_type_member(const Json& v, TMapLookupPlan& out) {
  auto t = read_tmap_join_type(v);
  if (!t) return std::move(t).take_error();
  out.join_type = *t;
  return {};
}

Result<TMapJoinPairPlan> read_join_pair(const Json& v) {
  static constexpr std::array<ValueMember<TMapJoinPairPlan>, 3> members{{
      {"src_key_expr", true, expr_member<TMapJoinPairPlan, &TMapJoinPairPlan::src_key_expr>},
      {"dst_field", true, plan::value_text<TMapJoinPairPlan, &TMapJoinPairPlan::dst_field>},
      {"dst_key_expr", false, optional_expr_member<TMapJoinPairPlan, &TMapJoinPairPlan::dst_key_expr>},
  }};
  // The array form names the optional expression too (null for none).
  return plan::read_value_record<TMapJoinPairPlan>(v, "struct TMapJoinPairPlan",
                                                   "struct TMapJoinPairPlan with 3 elements", members, 3);
}

Result<TMapLookupPlan> read_lookup(const Json& v) {
  static constexpr std::array<ValueMember<TMapLookupPlan>, 4> members{{
      {"input_id", true, plan::value_text<TMapLookupPlan, &TMapLookupPlan::input_id>},
      {"label", true, plan::value_text<TMapLookupPlan, &TMapLookupPlan::label>},
      {"join_type", true, join_type_member},
      {"join_pairs", true, list_member<TMapLookupPlan, TMapJoinPairPlan, &TMapLookupPlan::join_pairs, read_join_pair>},
  }};
  return plan::read_value_record<TMapLookupPlan>(v, "struct TMapLookupPlan", "struct TMapLookupPlan with 4 elements",
                                                 members);
}

Result<TMapTransformPlan> read_transform(const Json& v) {
  static constexpr std::array<ValueMember<TMapTransformPlan>, 5> members{{
      {"id", true, plan::value_text<TMapTransformPlan, &TMapTransformPlan::id>},
      {"output_name", true, plan::value_text<TMapTransformPlan, &TMapTransformPlan::output_name>},
      {"output_type", true, plan::value_text<TMapTransformPlan, &TMapTransformPlan::output_type>},
      {"expr", true, expr_member<TMapTransformPlan, &TMapTransformPlan::expr>},
      {"once_per_main_row", false, plan::value_bool<TMapTransformPlan, &TMapTransformPlan::once_per_main_row>},
  }};
  // The array form may stop after `expr`.
  return plan::read_value_record<TMapTransformPlan>(v, "struct TMapTransformPlan",
                                                    "struct TMapTransformPlan with 5 elements", members, 4);
}

Result<TMapOutputFieldPlan> read_output_field(const Json& v) {
  static constexpr std::array<ValueMember<TMapOutputFieldPlan>, 3> members{{
      {"name", true, plan::value_text<TMapOutputFieldPlan, &TMapOutputFieldPlan::name>},
      {"type", true, plan::value_text<TMapOutputFieldPlan, &TMapOutputFieldPlan::type>},
      {"expr", true, expr_member<TMapOutputFieldPlan, &TMapOutputFieldPlan::expr>},
  }};
  return plan::read_value_record<TMapOutputFieldPlan>(v, "struct TMapOutputFieldPlan",
                                                      "struct TMapOutputFieldPlan with 3 elements", members);
}

Result<TMapOutputPlan> read_output(const Json& v) {
  static constexpr std::array<ValueMember<TMapOutputPlan>, 4> members{{
      {"output_id", true, plan::value_text<TMapOutputPlan, &TMapOutputPlan::output_id>},
      {"label", true, plan::value_text<TMapOutputPlan, &TMapOutputPlan::label>},
      {"filter_expr", false, optional_expr_member<TMapOutputPlan, &TMapOutputPlan::filter_expr>},
      {"fields", true,
       list_member<TMapOutputPlan, TMapOutputFieldPlan, &TMapOutputPlan::fields, read_output_field>},
  }};
  // The array form names the optional filter too (null for none).
  return plan::read_value_record<TMapOutputPlan>(v, "struct TMapOutputPlan", "struct TMapOutputPlan with 4 elements",
                                                 members, 4);
}

}  // namespace

Result<TMapJoinType> read_tmap_join_type(const Json& value) {
  static constexpr std::array<std::string_view, 3> names{"inner", "left", "first"};
  const Json* unit = nullptr;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // The externally tagged form of a unit variant: {"inner": null}.
    if (value.size() != 1) return make_error(json::invalid_value("map", "map with a single key"));
    name = value.begin().key();
    unit = &value.begin().value();
  } else {
    return make_error(json::invalid_type(json::describe(value), "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (unit && !unit->is_null()) return make_error(json::invalid_type(json::describe(*unit), "unit variant"));
    return static_cast<TMapJoinType>(i);
  }
  return make_error(json::unknown_variant(name, std::span<const std::string_view>(names)));
}

Result<TMapPlan> read_tmap_plan(const Json& config) {
  static constexpr std::array<ValueMember<TMapPlan>, 5> members{{
      {"main_input_id", true, plan::value_text<TMapPlan, &TMapPlan::main_input_id>},
      {"lookups", true, list_member<TMapPlan, TMapLookupPlan, &TMapPlan::lookups, read_lookup>},
      {"outputs", true, list_member<TMapPlan, TMapOutputPlan, &TMapPlan::outputs, read_output>},
      {"transforms", true, list_member<TMapPlan, TMapTransformPlan, &TMapPlan::transforms, read_transform>},
      {"lane_variables", true, list_member<TMapPlan, std::string, &TMapPlan::lane_variables, read_text>},
  }};
  return plan::read_value_record<TMapPlan>(config, "struct TMapPlan", "struct TMapPlan with 5 elements", members);
}

Result<TMapSettings> read_tmap_settings(const plan::NodeSpec& spec) { return read_tmap_plan(spec.config()); }

}  // namespace velmora::nodes::tmap
