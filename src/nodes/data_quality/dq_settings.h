#pragma once
// What a data-quality node reads from its settings: the rules, the dimension weights, the
// score thresholds and the result member's options, all in the spec's config. Every record
// comes as an object or as a positional array; types are strict and a JSON null is never a
// default.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "expr/expr_node.h"

namespace velmora::nodes::data_quality {

struct DqRule {
  std::string id;
  std::string field;
  std::string label;
  std::string dimension;
  std::string severity = "error";
  bool enabled = true;
  std::string check_type;
  std::string pattern;
  std::string min;
  std::string max;
  std::string list;
  std::string mat_name;
  std::string ref_field;
  std::string compare_field;
  std::string compare_op;
  std::optional<expr::ExprNode> expression;
  std::string repair = "none";
  std::string repair_default;
  std::string repair_field;
  std::string repair_fields;
  std::string repair_separator = " ";
  std::optional<expr::ExprNode> repair_expression;
  std::string lookup_field;
};

struct DqWeights {
  double completeness = 0.3;
  double conformity = 0.3;
  double consistency = 0.2;
  double accuracy = 0.2;
};

struct DqThresholds {
  double valid = 0.8;
  double warning = 0.6;
};

struct DqConfig {
  std::vector<DqRule> rules;
  DqWeights weights;
  DqThresholds thresholds;
  std::string output_field = "_dq";
  bool show_original = false;
  bool score_before_repair = false;
};

// The whole config; null (no config) is a type error like any other.
Result<DqConfig> read_dq_config(const json::Json& config);

}  // namespace velmora::nodes::data_quality
