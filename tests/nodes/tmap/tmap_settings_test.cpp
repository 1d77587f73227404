// The tmap plan reader: both forms of every record, strict types, defaults, and the first
// error's exact message.
#include "nodes/tmap/tmap_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::tmap {
namespace {

using json::Json;

// None of these tests evaluates an expression against a row; it only has to parse, so the field
// names are arbitrary.
Json ref(const char* name) { return {{"kind", "DirectFieldRef"}, {"field", name}}; }

Json pair_obj() { return {{"src_key_expr", ref("id")}, {"dst_field", "id"}}; }
// The join type is taken as Json rather than text so that a case can also pass a number: "Left"
// reaches the check of known variants, 1 fails earlier as the wrong type.
Json lookup_obj(Json join_type = "left") {
  return {{"input_id", "in_c"}, {"label", "customers"}, {"join_type", std::move(join_type)},
          {"join_pairs", Json::array({pair_obj()})}};
}
// There is no filter_expr here: an object may leave the member out, and it then reads as no
// filter.
Json output_obj() {
  return {{"output_id", "out"}, {"label", "Out"}, {"fields", Json::array({{{"name", "a"}, {"type", "string"}, {"expr", ref("a")}}})}};
}
// Leaves out once_per_main_row, which must then read as false.
Json transform_obj() { return {{"id", "t1"}, {"output_name", "x"}, {"output_type", "int"}, {"expr", ref("a")}}; }
// The smallest useful valid plan, with one record in each list except lane_variables, which may be
// empty but must be present. The refusal cases start from it and break one spot, so the message
// can only come from that spot.
Json plan_obj() {
  return {{"main_input_id", "orders"},
          {"lookups", Json::array({lookup_obj()})},
          {"outputs", Json::array({output_obj()})},
          {"transforms", Json::array({transform_obj()})},
          {"lane_variables", Json::array()}};
}
// Works on its own copy and replaces the whole member: passing "lookups" swaps the entire list,
// not one record in it.
Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}
// Makes the member absent, which the reader treats differently from a member that is null.
Json without(Json base, const char* key) {
  base.erase(key);
  return base;
}

TEST(TMapSettings, ReadsBothFormsWithDefaults) {
  auto p = read_tmap_plan(plan_obj());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->main_input_id, "orders");
  ASSERT_EQ(p->lookups.size(), 1u);
  EXPECT_EQ(p->lookups[0].join_type, TMapJoinType::left);
  EXPECT_FALSE(p->lookups[0].join_pairs[0].dst_key_expr.has_value());
  EXPECT_FALSE(p->outputs[0].filter_expr.has_value());
  EXPECT_FALSE(p->transforms[0].once_per_main_row);

  // The same plan written as arrays; a transform of four elements; unknown members ignored.
  Json arrays = Json::array(
      {"orders",
       Json::array({Json::array({"in_c", "customers", "first", Json::array({Json::array({ref("id"), "id", ref("k")})})})}),
       Json::array({Json::array({"out", "Out", ref("f"), Json::array({Json::array({"a", "int", ref("a")})})})}),
       Json::array({Json::array({"t1", "x", "int", ref("a")}), Json::array({"t2", "y", "int", ref("a"), true})}),
       Json::array({"v"})});
  // Position alone gives each element its meaning here. The join type is "first" rather than the
  // "left" of the object form, and the two transforms differ in their fifth element, so a default
  // cannot pass for a value that was read.
  auto a = read_tmap_plan(arrays);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->lookups[0].join_type, TMapJoinType::first);
  EXPECT_TRUE(a->lookups[0].join_pairs[0].dst_key_expr.has_value());
  EXPECT_TRUE(a->outputs[0].filter_expr.has_value());
  EXPECT_FALSE(a->transforms[0].once_per_main_row);
  EXPECT_TRUE(a->transforms[1].once_per_main_row);
  EXPECT_EQ(a->lane_variables, std::vector<std::string>{"v"});

  // Empty lists are enough as long as all five members are there. The extra member is tolerated
  // only because this is an object; a surplus array element is refused, as long_field shows.
  Json empty{{"main_input_id", "m"}, {"lookups", Json::array()}, {"outputs", Json::array()},
             {"transforms", Json::array()}, {"lane_variables", Json::array()}, {"studio_only", 1}};
  EXPECT_TRUE(read_tmap_plan(empty).ok());
  // Null for an optional expression is none.
  Json pair_null = plan_obj();
  // The base plan has neither optional member, so these two assignments add them as explicit
  // nulls.
  pair_null["lookups"][0]["join_pairs"][0]["dst_key_expr"] = nullptr;
  pair_null["outputs"][0]["filter_expr"] = nullptr;
  auto n = read_tmap_plan(pair_null);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_FALSE(n->lookups[0].join_pairs[0].dst_key_expr.has_value());
  EXPECT_FALSE(n->outputs[0].filter_expr.has_value());
}

TEST(TMapSettings, RefusesWithTheFirstErrorsMessage) {
  struct Case {
    const char* name;
    Json config;
    const char* message;
  };
  Json bad_transform = plan_obj();
  // Null stands for "none" only with optional expressions. For this flag, absent means false but
  // null is an error.
  bad_transform["transforms"][0]["once_per_main_row"] = nullptr;
  Json bad_output_id = plan_obj();
  bad_output_id["outputs"][0]["output_id"] = 3;
  Json short_pair = plan_obj();
  // An object may omit dst_key_expr, but an array must hold its place with null: two elements are
  // refused where three are expected.
  short_pair["lookups"][0]["join_pairs"] = Json::array({Json::array({ref("id"), "id"})});
  Json long_field = plan_obj();
  long_field["outputs"][0]["fields"] = Json::array({Json::array({"a", "int", ref("a"), 1})});
  Json short_output = plan_obj();
  short_output["outputs"] = Json::array({Json::array({"out", "Out", nullptr})});
  Json bad_expr = plan_obj();
  // Kept out of the table below because its message is matched only in part.
  bad_expr["transforms"][0]["expr"] = Json{{"kind", "Nope"}};
  Json two_errors = plan_obj();
  // The two wrong labels hold different numbers so that the message tells which was met first: `1`
  // means lookups are read before outputs.
  two_errors["lookups"][0]["label"] = 1;
  two_errors["outputs"][0]["label"] = 2;
  // In "lookups named first" both members are missing, and lookups is the one reported although
  // outputs was erased first: the reader's own member order decides.
  const Case cases[] = {
      {"absent config", nullptr, "invalid type: null, expected struct TMapPlan"},
      {"a text", "x", "invalid type: string \"x\", expected struct TMapPlan"},
      {"no lane_variables", without(plan_obj(), "lane_variables"), "missing field `lane_variables`"},
      {"lookups named first", without(without(plan_obj(), "outputs"), "lookups"), "missing field `lookups`"},
      {"capital join type", with(plan_obj(), "lookups", Json::array({lookup_obj("Left")})),
       "unknown variant `Left`, expected one of `inner`, `left`, `first`"},
      {"join type not a text", with(plan_obj(), "lookups", Json::array({lookup_obj(1)})),
       "invalid type: integer `1`, expected string or map"},
      {"null once_per_main_row", bad_transform, "invalid type: null, expected a boolean"},
      {"number for a text", bad_output_id, "invalid type: integer `3`, expected a string"},
      {"short join pair", short_pair, "invalid length 2, expected struct TMapJoinPairPlan with 3 elements"},
      {"long output field", long_field, "invalid length 4, expected fewer elements in array"},
      {"output without its filter element", short_output,
       "invalid length 3, expected struct TMapOutputPlan with 4 elements"},
      {"short plan", Json::array({"m", Json::array()}), "invalid length 2, expected struct TMapPlan with 5 elements"},
      {"list not a list", with(plan_obj(), "outputs", Json::object()), "invalid type: map, expected a sequence"},
      {"record not a record", with(plan_obj(), "transforms", Json::array({true})),
       "invalid type: boolean `true`, expected struct TMapTransformPlan"},
      {"lane variable not a text", with(plan_obj(), "lane_variables", Json::array({1})),
       "invalid type: integer `1`, expected a string"},
      {"first error wins", two_errors, "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_tmap_plan(c.config);
    // Must come before error() is read; a plan wrongly accepted ends the whole test here, skipping
    // the remaining cases.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.message);
  }
  // The expression reader's own message passes through.
  auto e = read_tmap_plan(bad_expr);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("Nope"), std::string::npos) << e.error();
}

TEST(TMapSettings, ReadFromTheSpecConfigWithoutReadingProps) {
  auto spec = plan::read_node_spec(Json{{"config", plan_obj()}, {"props", {{"x", 1}}}});
  ASSERT_TRUE(spec.ok());
  // The settings are read before the unused props are listed, so x still showing up as unused
  // proves that the read took nothing from props.
  EXPECT_TRUE(read_tmap_settings(*spec).ok());
  EXPECT_EQ(plan::unused_props_line(*spec, "tmap", "n"), "[spec][tmap] n: 1 props received, unused: x");
}

}  // namespace
}  // namespace velmora::nodes::tmap
