// The transform node's settings: the mode and the computed fields from the spec's config,
// a malformed list giving no fields, and no prop counting as read.
#include "nodes/transform/transform_settings.h"
#include "nodes/expr_ir.h"

#include <gtest/gtest.h>

namespace velmora::nodes::transform {
namespace {

using engine::test::field_ref;
using json::Json;

// Every case also carries a prop mode set to "replace". The cases that expect add or select would
// come out as replace if the prop were taken.
TEST(TransformSettings, ReadFromTheConfig) {
  struct Case {
    const char* name;
    Json config;
    TransformMode mode;
    std::vector<std::string> fields;
  };
  const Json a = field_ref("a");
  // The mode must match exactly, so another case, a leading space, an empty text or a number all
  // fall back to add. Mode and fields are read independently: a malformed list drops every field,
  // including the well-formed x before it, yet the mode stays select. In the object form an extra
  // member such as note does no harm, while in the array form a third element makes the entry
  // malformed.
  const Case cases[] = {
      {"no config", nullptr, TransformMode::add, {}},
      {"a config that is no object", Json::array({"replace"}), TransformMode::add, {}},
      {"replace", {{"mode", "replace"}}, TransformMode::replace, {}},
      {"select", {{"mode", "select"}}, TransformMode::select, {}},
      {"another case is add", {{"mode", "Replace"}}, TransformMode::add, {}},
      {"untrimmed", {{"mode", " select"}}, TransformMode::add, {}},
      {"empty", {{"mode", ""}}, TransformMode::add, {}},
      {"not a text", {{"mode", 1}}, TransformMode::add, {}},
      {"both forms, other members ignored",
       {{"fields", Json::array({Json{{"name", "x"}, {"expr", a}, {"note", 1}}, Json::array({"y", a})})}},
       TransformMode::add, {"x", "y"}},
      {"fields not a list", {{"fields", Json{{"name", "x"}, {"expr", a}}}}, TransformMode::add, {}},
      {"one malformed element drops them all",
       {{"mode", "select"}, {"fields", Json::array({Json::array({"x", a}), Json::array({"y", a, a})})}},
       TransformMode::select, {}},
      {"a name that is no text", {{"fields", Json::array({Json::array({1, a})})}}, TransformMode::add, {}},
      {"a missing expression", {{"fields", Json::array({Json{{"name", "x"}}})}}, TransformMode::add, {}},
      {"an invalid expression", {{"fields", Json::array({Json::array({"x", Json{{"kind", "Nope"}}})})}},
       TransformMode::add, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = plan::read_node_spec(Json{{"config", c.config}, {"props", {{"mode", "replace"}}}});
    // Checked first because the spec is dereferenced on the next line.
    ASSERT_TRUE(spec.ok());
    TransformSettings s = read_transform_settings(*spec);
    EXPECT_EQ(s.mode, c.mode);
    std::vector<std::string> names;
    // Only the names and their order are compared. The expressions matter here just for whether
    // they are accepted.
    for (const FieldExpr& f : s.fields) names.push_back(f.name);
    EXPECT_EQ(names, c.fields);
    // The settings live in the config: a prop of the same name is never read.
    EXPECT_EQ(plan::unused_props_line(*spec, "transform", "n"), "[spec][transform] n: 1 props received, unused: mode");
  }
}

}  // namespace
}  // namespace velmora::nodes::transform
