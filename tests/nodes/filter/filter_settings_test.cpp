// The filter settings reader: defaults, the object and array forms, strict member types and
// the reader's messages.
#include "nodes/filter/filter_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::filter {
namespace {

using json::Json;

// Holds one condition that is complete except for its clauses, so a case that passes bad clauses
// can fail only at clause level.
Json visual_config(Json clauses) {
  return {{"conditions", Json::array({{{"id", "a"}, {"label", "A"}, {"mode", "visual"}, {"clauses", std::move(clauses)}}})}};
}
Json template_config(const char* id, Json params) {
  return {{"conditions", Json::array({{{"id", "a"}, {"label", "A"}, {"mode", "template"}, {"templateId", id},
                                       {"templateParams", std::move(params)}}})}};
}

TEST(FilterSettings, ReadsDefaultsBothFormsAndRefusals) {
  // An object without members is a valid plan and takes every default, while a null config is
  // refused in the cases below.
  auto empty = read_filter_plan(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->conditions.empty());
  EXPECT_EQ(empty->null_behavior, "exclude");
  EXPECT_TRUE(empty->case_sensitive);
  EXPECT_EQ(empty->exec_mode, "parallel");

  auto arrays = read_filter_plan(Json::array(
      {Json::array({Json::array({"a", "A", "visual", Json::array({Json::array({"f", "==", "1"})})})}), "error", false,
       "ordered_wait"}));
  ASSERT_TRUE(arrays.ok()) << arrays.error();
  // The clause array has three elements, field, operator and value, so its logic is absent and
  // reads as "AND". Members of the array form are taken by position.
  EXPECT_EQ(arrays->conditions[0].clauses[0].logic, "AND");
  EXPECT_EQ(arrays->null_behavior, "error");
  EXPECT_FALSE(arrays->case_sensitive);
  EXPECT_EQ(arrays->exec_mode, "ordered_wait");

  struct Case {
    const char* name;
    Json config;
    const char* message;
  };
  // Each config breaks one rule, so the full message can be compared. In "too long" the first four
  // elements are valid and the fifth alone causes the refusal. Null params are not the same as
  // absent ones, and the text "false" is not converted to a flag.
  const Case cases[] = {
      {"null", nullptr, "invalid type: null, expected struct FilterPlan"},
      {"too long", Json::array({Json::array(), "exclude", true, "parallel", 1}),
       "invalid length 5, expected fewer elements in array"},
      {"number for a clause value", visual_config(Json::array({{{"field", "f"}, {"value", 5}}})),
       "invalid type: integer `5`, expected a string"},
      {"null params", template_config("is_null", nullptr), "invalid type: null, expected a map"},
      {"number param", template_config("is_null", {{"field", 1}}), "invalid type: integer `1`, expected a string"},
      {"case flag as text", {{"case_sensitive", "false"}}, "invalid type: string \"false\", expected a boolean"},
      {"condition not a record", {{"conditions", Json::array({1})}},
       "invalid type: integer `1`, expected struct FilterCondition"},
      {"clause not a record", visual_config(Json::array({"x"})), "invalid type: string \"x\", expected struct VisualClause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_filter_plan(c.config);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.message);
  }
  // The counterpart of "number param": the same template with "1" as text is accepted, so the
  // refusal there was about the type alone.
  EXPECT_TRUE(read_filter_plan(template_config("is_null", {{"field", "1"}})).ok());

  // From the spec's config; every prop is left unread.
  auto spec = plan::read_node_spec(Json{{"config", visual_config(Json::array())}, {"props", {{"conditions", 1}}}});
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(read_filter_settings(*spec).ok());
  // The props hold a "conditions" member too, yet it is listed as unused after the read, which
  // shows that the conditions came from the config.
  EXPECT_EQ(plan::unused_props_line(*spec, "filter", "n"), "[spec][filter] n: 1 props received, unused: conditions");
}

}  // namespace
}  // namespace velmora::nodes::filter
