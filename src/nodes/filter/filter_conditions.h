#pragma once
// The conditions of a filter, prepared once before the first row (expressions compiled,
// regular expressions compiled, template parameters and clause operands read), and their
// verdict for one row in code, template or visual mode.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/regex.h"
#include "base/result.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "nodes/filter/filter_settings.h"
#include "plan/row.h"

namespace velmora::nodes::filter {

enum class NullBehavior { exclude, error, empty_text };

enum class ClauseOp { eq, ne, lt, gt, le, ge, in, not_in, contains, starts, ends, regex, is_null, not_null, other };

enum class TemplateKind {
  is_null, is_not_null, num_greater, num_less, num_between, num_is_zero, num_is_negative, str_contains,
  str_starts, str_ends, str_regex, str_is_empty, date_is_today, date_is_past, date_is_future, date_is_weekend,
  date_range,
};

struct PreparedClause {
  std::string field;
  ClauseOp op = ClauseOp::other;
  std::string value;                  // lower-cased when comparisons ignore case
  std::optional<double> number;       // the operand trimmed, read as a float
  std::vector<std::string> list;      // "in" / "not_in" items, trimmed (and lower-cased)
  regex::Regex re;                    // "regex"
  bool joins_next_with_or = false;    // `logic` exactly "OR"
  plan::FieldSlot slot;
};

struct PreparedCondition {
  enum class Mode { code, templated, visual };
  std::string label;
  Mode mode = Mode::visual;
  std::optional<expr::CompiledExpr> compiled;  // code
  // template
  TemplateKind kind = TemplateKind::is_null;
  std::optional<std::string> field;  // the parameter `field`
  plan::FieldSlot slot;
  std::optional<double> first_number;   // threshold, or min
  std::optional<double> second_number;  // max
  std::string text;                     // text / prefix / suffix, lower-cased when comparisons ignore case
  regex::Regex re;                      // str_regex
  std::optional<datetime::LocalDateTime> from;
  std::optional<datetime::LocalDateTime> to;
  // visual
  std::vector<PreparedClause> clauses;
};

struct PreparedFilter {
  std::vector<PreparedCondition> conditions;
  NullBehavior null_behavior = NullBehavior::exclude;
  bool case_sensitive = true;
};

// Compiles every expression and regular expression and checks every condition, in list
// order; the first failing check's message ("condition '{}': unknown mode '{}'", ...).
Result<PreparedFilter> prepare_filter_conditions(const FilterPlan& plan);

// The pattern compiled for searching (never anchored), ignoring case when case_sensitive is
// false; "invalid regex '{}': {}" with the engine's text.
Result<regex::Regex> compile_condition_regex(std::string_view pattern, bool case_sensitive);

// A condition's verdict for one row; null_error: a visual clause's field is null under the
// null behaviour "error", which fails the node.
enum class ConditionVerdict : unsigned char { no, yes, null_error };

// The verdict of condition `index` for the row, without an error text: on null_error,
// `null_field` is the field of the clause that failed. What the node asks for every row.
ConditionVerdict filter_condition_verdict(const PreparedFilter& filter, std::size_t index, const plan::Row& row,
                                          const expr::Variables& variables, const std::string*& null_field);

// The error of a null_error verdict: "Field '{}' is null".
std::string null_field_error(const std::string& field);

// The verdict with the error text: the only error is null_field_error's.
Result<bool> eval_filter_condition(const PreparedFilter& filter, std::size_t index, const plan::Row& row,
                                   const expr::Variables& variables);

// Trimmed; tried as RFC 3339 (the offset read and ignored), "%Y-%m-%d %H:%M:%S",
// "%Y-%m-%dT%H:%M:%S", then "%Y-%m-%d" at midnight.
std::optional<datetime::LocalDateTime> parse_filter_date(std::string_view text);

}  // namespace velmora::nodes::filter
