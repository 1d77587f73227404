// The data-quality settings reader: defaults, the object and array forms, integer weights,
// strict member types (null included) and the reader's messages.
#include "nodes/data_quality/dq_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::data_quality {
namespace {

using json::Json;

// A minimal rule in object form, with extra members stored over it by key. Refusals erases id and
// check_type from it in turn, so both have to stay among the defaults here.
Json rule_json(Json extra = Json::object()) {
  Json r = {{"id", "r1"}, {"field", "f"}, {"dimension", "completeness"}, {"check_type", "not_null"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

TEST(DqSettings, DefaultsAndBothForms) {
  // Only rules is given, so every other value checked below comes from the reader's defaults.
  auto c = read_dq_config({{"rules", Json::array({rule_json()})}});
  ASSERT_TRUE(c.ok()) << c.error();
  const DqRule& r = c->rules.at(0);
  EXPECT_EQ(r.severity, "error");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.repair, "none");
  EXPECT_EQ(r.repair_separator, " ");
  EXPECT_FALSE(r.expression);
  EXPECT_EQ(c->output_field, "_dq");
  EXPECT_FALSE(c->show_original);
  EXPECT_FALSE(c->score_before_repair);
  EXPECT_EQ(c->weights.completeness, 0.3);
  EXPECT_EQ(c->weights.accuracy, 0.2);
  EXPECT_EQ(c->thresholds.valid, 0.8);
  EXPECT_EQ(c->thresholds.warning, 0.6);

  // Only accuracy given, as an integer: the others keep their defaults.
  auto w = read_dq_config({{"weights", {{"accuracy", 1}}}, {"thresholds", Json::array({0.9})}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->weights.completeness, 0.3);
  EXPECT_EQ(w->weights.conformity, 0.3);
  EXPECT_EQ(w->weights.consistency, 0.2);
  // The integer is widened to a float, and the weights are not rescaled: they now add up to 0.3 +
  // 0.3 + 0.2 + 1.0 = 1.8, where the defaults add up to 1.
  EXPECT_EQ(w->weights.accuracy, 1.0);
  EXPECT_EQ(w->thresholds.valid, 0.9);
  // The thresholds came as a one-element array, which sets valid by position; the missing second
  // element keeps its default.
  EXPECT_EQ(w->thresholds.warning, 0.6);

  // Positional rule: trailing members with defaults left out; a null expression is none.
  auto a = read_dq_config(Json::array(
      {Json::array({Json::array({"r", "f", "L", "accuracy", "warn", false, "range", "", "1", "9", "", "", "", "",
                                 "", nullptr, "set_default"})}),
       Json::array({1, 2, 3, 4}), Json::object(), "q", true}));
  ASSERT_TRUE(a.ok()) << a.error();
  // The array gives 17 of a rule's 23 elements, ending with repair, so the separator is one of the
  // six that fall back to defaults. Elements in between cannot be left out and are written as "",
  // or as null for the expression.
  const DqRule& p = a->rules.at(0);
  EXPECT_EQ(p.label, "L");
  EXPECT_EQ(p.severity, "warn");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.min, "1");
  EXPECT_EQ(p.max, "9");
  EXPECT_EQ(p.repair, "set_default");
  EXPECT_EQ(p.repair_separator, " ");
  // The third of the weights 1, 2, 3, 4, which pins the positional order.
  EXPECT_EQ(a->weights.consistency, 3.0);
  EXPECT_EQ(a->output_field, "q");
  EXPECT_TRUE(a->show_original);
  // The configuration array stops after five elements, so this sixth one keeps its default.
  EXPECT_FALSE(a->score_before_repair);

  auto e = read_dq_config({{"rules", Json::array({rule_json({{"check_type", "custom"},
                                                             {"expression", {{"kind", "Literal"}, {"value", true}}}})})}});
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->rules[0].expression);
}

// Each configuration has a single fault, so the expected message does not depend on the order in
// which members are read. Null is not taken as absence: a member that may be left out is still
// refused when it is present as null.
TEST(DqSettings, Refusals) {
  struct Case {
    const char* name;
    Json config;
    const char* message;
  };
  Json no_id = rule_json();
  no_id.erase("id");
  Json no_check = rule_json();
  no_check.erase("check_type");
  // Nested braces of name and value pairs build a JSON object, hence "map" in the message for
  // rules; a list has to be spelled Json::array. The positional rule with four elements ends
  // before check_type, and is reported by its length instead of by the missing field's name.
  const Case cases[] = {
      {"no config", nullptr, "invalid type: null, expected struct DqConfig"},
      {"config as text", "x", "invalid type: string \"x\", expected struct DqConfig"},
      {"rules not a list", {{"rules", {{"id", "x"}}}}, "invalid type: map, expected a sequence"},
      {"rule not a record", {{"rules", Json::array({1})}}, "invalid type: integer `1`, expected struct Rule"},
      {"missing id", {{"rules", Json::array({no_id})}}, "missing field `id`"},
      {"missing check_type", {{"rules", Json::array({no_check})}}, "missing field `check_type`"},
      {"min as a number", {{"rules", Json::array({rule_json({{"min", 5}})})}},
       "invalid type: integer `5`, expected a string"},
      {"null text member", {{"rules", Json::array({rule_json({{"label", nullptr}})})}},
       "invalid type: null, expected a string"},
      {"null enabled", {{"rules", Json::array({rule_json({{"enabled", nullptr}})})}},
       "invalid type: null, expected a boolean"},
      {"short positional rule", {{"rules", Json::array({Json::array({"r", "f", "", "completeness"})})}},
       "invalid length 4, expected struct Rule with 23 elements"},
      {"null weights", {{"weights", nullptr}}, "invalid type: null, expected struct Weights"},
      {"null weight", {{"weights", {{"accuracy", nullptr}}}}, "invalid type: null, expected f64"},
      {"weight as text", {{"weights", {{"accuracy", "1"}}}}, "invalid type: string \"1\", expected f64"},
      {"null thresholds", {{"thresholds", nullptr}}, "invalid type: null, expected struct Thresholds"},
      {"null output_field", {{"output_field", nullptr}}, "invalid type: null, expected a string"},
      {"null show_original", {{"show_original", nullptr}}, "invalid type: null, expected a boolean"},
      {"too many elements", Json::array({Json::array(), Json::object(), Json::object(), "_dq", false, false, 1}),
       "invalid length 7, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_dq_config(c.config);
    // Stops at this case if the configuration was accepted, since there would be no error to read.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace velmora::nodes::data_quality
