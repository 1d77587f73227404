#pragma once
// The rules of a data-quality node as one run uses them: each active rule with its check and
// repair resolved, its bounds, lists, pattern and expressions read once, and the per-row pass
// that checks a row, repairs it in place and collects its issues.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "nodes/data_quality/dq_references.h"
#include "nodes/data_quality/dq_settings.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::data_quality {

enum class DqCheck {
  not_null,
  not_empty,
  is_numeric,
  is_date,
  is_email,
  is_url,
  min_length,
  max_length,
  in_list,
  not_in_list,
  range,
  compare_fields,
  referential,
  pattern,
  custom,
  other,  // passes always
};

enum class DqRepair {
  none,
  set_null,
  set_empty_string,
  set_default,
  copy_from_field,
  concat_fields,
  copy_from_previous,
  lookup_from_materialize,
  expression,
  other,  // gives no value
};

// The quality dimensions that count in scores, in their fixed order.
inline constexpr std::array<std::string_view, 4> kDqDimensions = {"completeness", "conformity", "consistency",
                                                                  "accuracy"};
// The position of the name among kDqDimensions, or none.
std::optional<std::size_t> dq_dimension_index(std::string_view name);

struct DqRuleRun {
  DqRule rule;
  DqCheck check = DqCheck::other;
  DqRepair repair = DqRepair::none;
  std::optional<std::size_t> dimension;
  std::string message;  // the issue's message
  plan::FieldSlot field_slot;
  plan::FieldSlot compare_slot;
  plan::FieldSlot repair_slot;
  regex::Regex pattern;  // null when the pattern does not compile (the check then fails)
  std::optional<std::uint64_t> min_count;
  std::optional<std::uint64_t> max_count;
  std::optional<double> min_number;
  std::optional<double> max_number;
  std::vector<std::string> list_items;
  std::vector<std::string> concat_names;
  std::optional<expr::CompiledExpr> expression;
  std::optional<expr::CompiledExpr> repair_expression;
  plan::Value default_value;  // set_default
};

DqRuleRun prepare_dq_rule(DqRule rule);

// One failed check of one row. Repaired when the repair gave a value.
struct DqIssue {
  const DqRuleRun* rule = nullptr;
  plan::Value original;  // the value checked; Null when the field was missing
  std::optional<plan::Value> new_value;
  bool repaired() const { return new_value.has_value(); }
};

// What checks and repairs read besides the row.
struct DqRowInputs {
  DqReferences* references = nullptr;
  const expr::Variables* variables = nullptr;
  const plan::Row* previous = nullptr;  // the row completed before this one, if any
};

// A count bound of the length checks: the exact text, an optional "+" and digits that fit.
std::optional<std::uint64_t> read_dq_count(std::string_view text);
// A number bound of the range check: the trimmed text in the float syntax.
std::optional<double> read_dq_bound(std::string_view text);
// The repair value of set_default.
plan::Value read_dq_default_text(std::string_view text);

bool dq_check_passes(const DqRuleRun& rule, const plan::Row& row, const DqRowInputs& in);
// The repair's new value, or none when it gives none.
std::optional<plan::Value> dq_repair_value(const DqRuleRun& rule, const plan::Row& row, const DqRowInputs& in);

// Runs the rules on the row in order; a repair is written at once, so later rules see it.
void apply_dq_rules(std::span<const DqRuleRun> rules, plan::Row& row, const DqRowInputs& in,
                    std::vector<DqIssue>& issues);

}  // namespace velmora::nodes::data_quality
