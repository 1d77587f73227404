#pragma once
// What a filter node reads from its settings: its branches (conditions in template, visual
// or code form) and how they compare, all in the spec's config. The database source reads the
// same record from a downstream filter to push its visual conditions down.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::filter {

struct VisualClause {
  std::string field;
  std::string op;     // `operator`
  std::string value;  // operand; comma list for "in"/"not_in"; pattern for "regex"
  std::string logic = "AND";  // exactly "OR" joins the next clause with or
};

struct FilterCondition {
  std::string id;     // output port and match-count key
  std::string label;  // named by every message
  std::string mode;   // "template", "visual" or "code"
  std::vector<VisualClause> clauses;
  std::string template_id;  // `templateId`
  // `templateParams`, in the config's member order.
  std::vector<std::pair<std::string, std::string>> template_params;
  std::optional<expr::ExprNode> expr;
};

struct FilterPlan {
  std::vector<FilterCondition> conditions;
  std::string null_behavior = "exclude";  // "exclude", "error", anything else: empty text
  bool case_sensitive = true;
  std::string exec_mode = "parallel";  // "parallel", "sequential", "ordered_wait"
};
using FilterSettings = FilterPlan;

// The whole config (null when absent): every member may be absent, types are strict.
Result<FilterPlan> read_filter_plan(const json::Json& config);

// The plan from the spec's config; marks no prop read (every prop is reported unused).
Result<FilterSettings> read_filter_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::filter
