/*
 * Turns the issues of one row into scores and then into the JSON result member. The rule counts
 * are the denominators, the issues give the failures, and the finished scores are held against the
 * thresholds for validity and level. Counts and issues must come from the same rules, or the
 * failures could exceed the count and push a score below zero.
 */
#include "nodes/data_quality/dq_result.h"

#include <cmath>
#include <string>
#include <utility>

#include "plan/row_text.h"

namespace velmora::nodes::data_quality {
namespace {

using json::Json;

// An object with room for its members: one result member is built per row, so growing the
// member list step by step is most of what building it costs.
Json dq_object(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// A score that is not finite has no JSON number.
Json dq_score_json(double score) { return std::isfinite(score) ? Json(score) : Json(nullptr); }

Json dq_issue_json(const DqIssue& issue) {
  const DqRule& rule = issue.rule->rule;
  // Six members are common to all issues; a repaired one adds action, original and new_value.
  Json out = dq_object(issue.repaired() ? 9 : 6);
  out["rule"] = rule.id;
  out["field"] = rule.field;
  out["dimension"] = rule.dimension;
  out["severity"] = rule.severity;
  out["message"] = issue.rule->message;
  out["repaired"] = issue.repaired();
  if (issue.repaired()) {
    out["action"] = rule.repair;
    out["original"] = plan::value_to_json(issue.original);
    out["new_value"] = plan::value_to_json(*issue.new_value);
  }
  return out;
}

}  // namespace

// A rule whose dimension is not in kDqDimensions is not counted. Its failures are still listed as
// issues but leave the scores alone.
DqRuleCounts count_dq_rules(std::span<const DqRuleRun> rules) {
  DqRuleCounts counts{};
  for (const DqRuleRun& rule : rules) {
    if (rule.dimension) ++counts[*rule.dimension];
  }
  return counts;
}

// A dimension scores the share of its rules that did not fail, and the total is the weighted mean
// over the used dimensions. With 1 failure among 4 completeness rules, none among 2 conformity
// rules and equal weights, the scores are 0.75 and 1, and the total is 0.875.
DqScores score_dq_dimensions(std::span<const DqIssue> issues, const DqRuleCounts& counts, const DqWeights& weights,
                             bool count_repaired) {
  std::array<std::size_t, kDqDimensions.size()> failures{};
  for (const DqIssue& issue : issues) {
    if (!issue.rule->dimension) continue;
    if (issue.repaired() && !count_repaired) continue;
    ++failures[*issue.rule->dimension];
  }
  const std::array<double, kDqDimensions.size()> w = {weights.completeness, weights.conformity,
                                                       weights.consistency, weights.accuracy};
  DqScores scores;
  double weighted = 0;
  double total_weight = 0;
  bool used = false;
  for (std::size_t i = 0; i < kDqDimensions.size(); ++i) {
    // Skipping an unused dimension avoids a division by zero and keeps its weight out of the mean.
    if (counts[i] == 0) continue;
    const double k = static_cast<double>(counts[i]);
    const double score = (k - static_cast<double>(failures[i])) / k;
    scores.dimensions[i] = score;
    weighted += w[i] * score;
    total_weight += w[i];
    used = true;
  }
  // Rounds to three decimals, so 2/3 becomes 0.667. With no used dimension, or a weight sum that
  // is not above zero, the total stays 1.
  if (used && total_weight > 0) scores.total = std::round(weighted / total_weight * 1000) / 1000;
  return scores;
}

Json build_dq_result(std::span<const DqIssue> issues, const DqScores& scores, const DqResultOptions& options) {
  const double score = scores.total;
  bool repaired = false;
  bool error_issue = false;
  for (const DqIssue& issue : issues) {
    if (issue.repaired()) {
      repaired = true;
    } else if (issue.rule->rule.severity == "error") {
      // A repaired issue does not count here, whatever its severity.
      error_issue = true;
    }
  }
  // The caller must set thresholds, although the pointer is null by default.
  const DqThresholds& t = *options.thresholds;
  const char* level = "ok";
  // With warning 0.5 and valid 0.8, a score of 0.7 gives "warn" and 0.4 gives "error". An
  // unrepaired error issue gives "error" at any score, while the valid member below looks at the
  // score alone.
  if (error_issue || score < t.warning) {
    level = "error";
  } else if (score < t.valid) {
    level = "warn";
  }

  // Eight is the largest member count, with both optional members written.
  Json out = dq_object(8);
  out["score"] = dq_score_json(score);
  if (options.score_original) out["score_original"] = dq_score_json(*options.score_original);
  out["valid"] = score >= t.valid;
  out["level"] = level;
  out["repaired"] = repaired;
  Json dimensions = dq_object(kDqDimensions.size());
  for (std::size_t i = 0; i < kDqDimensions.size(); ++i) {
    if (scores.dimensions[i]) dimensions[std::string(kDqDimensions[i])] = dq_score_json(*scores.dimensions[i]);
  }
  out["dimensions"] = std::move(dimensions);
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(issues.size());
  for (const DqIssue& issue : issues) list.push_back(dq_issue_json(issue));
  out["issues"] = std::move(list);
  if (options.original_row) out["original_row"] = plan::row_to_json_ordered(*options.original_row);
  return out;
}

}  // namespace velmora::nodes::data_quality
