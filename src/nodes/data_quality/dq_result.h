#pragma once
// The scores of one checked row and the result member written into it: one score per used
// quality dimension, their weighted total, validity, level and the issues, as one JSON object
// whose member order is fixed (reports read it back).
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "base/json.h"
#include "nodes/data_quality/dq_rules.h"
#include "nodes/data_quality/dq_settings.h"
#include "plan/row.h"

namespace velmora::nodes::data_quality {

// Per dimension (kDqDimensions order), how many active rules name it; 0 for an unused one.
using DqRuleCounts = std::array<std::size_t, kDqDimensions.size()>;
DqRuleCounts count_dq_rules(std::span<const DqRuleRun> rules);

struct DqScores {
  double total = 1.0;
  std::array<std::optional<double>, kDqDimensions.size()> dimensions;  // none when unused
};

// With count_repaired, repaired issues count as failures too.
DqScores score_dq_dimensions(std::span<const DqIssue> issues, const DqRuleCounts& counts, const DqWeights& weights,
                             bool count_repaired);

struct DqResultOptions {
  const DqThresholds* thresholds = nullptr;
  std::optional<double> score_original;  // written when set (score_before_repair)
  const plan::Row* original_row = nullptr;  // written when set (show_original)
};

json::Json build_dq_result(std::span<const DqIssue> issues, const DqScores& scores, const DqResultOptions& options);

}  // namespace velmora::nodes::data_quality
