// Scores and the result member: dimension scores, the rounded weighted total, valid, level
// and repaired, member order and number text exact; the ordered row rendering.
#include "nodes/data_quality/dq_result.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/row_text.h"

namespace velmora::nodes::data_quality {
namespace {

using json::Json;
using plan::Value;

struct RuleSpec {
  const char* id;
  const char* dimension;
  const char* severity = "error";
};

std::vector<DqRuleRun> make_rules(std::vector<RuleSpec> specs) {
  std::vector<DqRuleRun> out;
  for (const RuleSpec& s : specs) {
    DqRule r;
    r.id = s.id;
    r.field = "f";
    r.dimension = s.dimension;
    r.severity = s.severity;
    r.check_type = "not_null";
    out.push_back(prepare_dq_rule(std::move(r)));
  }
  return out;
}

DqIssue failed(const DqRuleRun& rule, std::optional<Value> repaired = std::nullopt) {
  return DqIssue{&rule, Value::null(), std::move(repaired)};
}

// The result text begins with the prefix (the members that the case is about).
::testing::AssertionResult starts_with(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

std::string result_text(const std::vector<DqRuleRun>& rules, const std::vector<DqIssue>& issues,
                        const DqConfig& config = {}, const plan::Row* original = nullptr) {
  const DqRuleCounts counts = count_dq_rules(rules);
  const DqScores scores = score_dq_dimensions(issues, counts, config.weights, false);
  DqResultOptions options;
  options.thresholds = &config.thresholds;
  if (config.score_before_repair) options.score_original = score_dq_dimensions(issues, counts, config.weights, true).total;
  options.original_row = original;
  return json::to_compact(build_dq_result(issues, scores, options));
}

TEST(DqResult, ScoresLevelsAndMemberOrder) {
  const auto rules = make_rules({{"c1", "completeness", "warn"}, {"c2", "completeness"}, {"a1", "accuracy"}});
  const auto strict = make_rules({{"c1", "completeness", "error"}, {"c2", "completeness"}, {"a1", "accuracy"}});
  EXPECT_EQ(result_text(rules, {failed(rules[0])}),
            R"({"score":0.7,"valid":false,"level":"warn","repaired":false,)"
            R"("dimensions":{"completeness":0.5,"accuracy":1.0},"issues":[{"rule":"c1","field":"f",)"
            R"("dimension":"completeness","severity":"warn","message":"f: check 'not_null' failed","repaired":false}]})");
  EXPECT_TRUE(starts_with(result_text(strict, {failed(strict[0])}), R"({"score":0.7,"valid":false,"level":"error","repair)"));

  DqConfig before;
  before.score_before_repair = true;
  EXPECT_EQ(result_text(strict, {failed(strict[0], Value::integer(0))}, before),
            R"({"score":1.0,"score_original":0.7,"valid":true,"level":"ok","repaired":true,)"
            R"("dimensions":{"completeness":1.0,"accuracy":1.0},"issues":[{"rule":"c1","field":"f",)"
            R"("dimension":"completeness","severity":"error","message":"f: check 'not_null' failed",)"
            R"("repaired":true,"action":"none","original":null,"new_value":0}]})");

  const auto three = make_rules({{"x", "conformity"}, {"y", "conformity"}, {"z", "conformity", "info"}});
  EXPECT_EQ(result_text(three, {failed(three[2])}),
            R"({"score":0.667,"valid":false,"level":"warn","repaired":false,"dimensions":{"conformity":0.6666666666666666},)"
            R"("issues":[{"rule":"z","field":"f","dimension":"conformity","severity":"info",)"
            R"("message":"f: check 'not_null' failed","repaired":false}]})");
}

TEST(DqResult, EdgeScores) {
  const DqConfig defaults;
  // An error of no dimension: score 1.0 and valid, yet level error.
  const auto validity = make_rules({{"v", "validity"}});
  EXPECT_TRUE(starts_with(result_text(validity, {failed(validity[0])}), R"({"score":1.0,"valid":true,"level":"error","repaired":false,"dimensions":{},"i)"));
  // No rule at all.
  EXPECT_EQ(result_text({}, {}), R"({"score":1.0,"valid":true,"level":"ok","repaired":false,"dimensions":{},"issues":[]})");
  // All weights 0: total 1.0 whatever fails.
  DqConfig zero;
  zero.weights = {0, 0, 0, 0};
  const auto one = make_rules({{"c", "consistency", "warn"}});
  EXPECT_TRUE(starts_with(result_text(one, {failed(one[0])}, zero), R"({"score":1.0,"valid":true,"level":"ok","repaired":false,"dimensions":{"consistency":0.0},"is)"));
  // One failure in ten: 0.9, valid; the unrepaired error still makes the level error.
  std::vector<RuleSpec> ten(10, RuleSpec{"r", "accuracy"});
  const auto tens = make_rules(ten);
  EXPECT_TRUE(starts_with(result_text(tens, {failed(tens[0])}), R"({"score":0.9,"valid":true,"level":"error",)"));
  // Under the warning threshold with no error issue: error.
  const auto warn = make_rules({{"w", "accuracy", "warn"}});
  EXPECT_TRUE(starts_with(result_text(warn, {failed(warn[0])}), R"({"score":0.0,"valid":false,"level":"error",)"));
  // Weights that overflow: no finite score, written as null.
  DqConfig huge;
  huge.weights = {1e308, 1e308, 1e308, 1e308};
  const auto two = make_rules({{"a", "completeness"}, {"b", "conformity"}});
  const std::string t = result_text(two, {}, huge);
  EXPECT_TRUE(starts_with(t, R"({"score":null,"valid":false,"level":"ok",)"));
  // Halves round away from zero: 1/16 = 0.0625 gives 0.063.
  DqConfig halves;
  halves.weights = {1, 0, 0, 0};
  std::vector<RuleSpec> sixteen(16, RuleSpec{"r", "completeness", "warn"});
  const auto many = make_rules(sixteen);
  std::vector<DqIssue> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(failed(many[i]));
  EXPECT_TRUE(starts_with(result_text(many, fifteen, halves), R"({"score":0.063)"));
}

TEST(DqResult, OriginalRowAndOrderedRendering) {
  plan::Row row;
  plan::put_row_field(row, "b", Value::integer(1));
  plan::put_row_field(row, "a", Value::floating(1e16));
  plan::put_row_field(row, "_dq", Value::json(Json{{"score", 0.5}}));
  plan::put_row_field(row, "n", Value::floating(std::numeric_limits<double>::infinity()));
  DqConfig config;
  EXPECT_EQ(result_text({}, {}, config, &row),
            R"({"score":1.0,"valid":true,"level":"ok","repaired":false,"dimensions":{},"issues":[],)"
            R"("original_row":{"b":1,"a":1e+16,"_dq":{"score":0.5},"n":null}})");

  // A repeated name keeps its first position and takes the last value; a schema longer than
  // the values renders only the paired names.
  plan::Row repeated(plan::build_row_schema({"x", "y", "x", "z"}),
                     {Value::integer(1), Value::string("é"), Value::integer(3)});
  EXPECT_EQ(json::to_compact(plan::row_to_json_ordered(repeated)), R"({"x":3,"y":"é"})");
}

}  // namespace
}  // namespace velmora::nodes::data_quality
