// The checks of the data-quality rules. A missing field reads as Null everywhere.
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/text.h"
#include "engine/node_helpers.h"
#include "nodes/data_quality/dq_rules.h"

namespace velmora::nodes::data_quality {
namespace {

// Stands in for the value when the row lacks the field, so dq_check_passes can bind one reference
// in both cases.
const plan::Value kDqNull;

bool dq_is_email(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
  return text.back() != '.';
}

bool dq_is_listed(const std::vector<std::string>& items, std::string_view text) {
  for (const std::string& item : items) {
    if (item == text) return true;
  }
  return false;
}

// NaN makes every operator but "!=" fail, as IEEE comparisons do.
template <class T>
bool dq_compare(std::string_view op, const T& a, const T& b) {
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  if (op == "==") return a == b;
  if (op == "!=") return a != b;
  // An operator outside these six passes the check.
  return true;
}

// Compares as numbers when both values have a numeric reading, otherwise as texts. The order can
// differ: 9 < 10 as numbers, but "9" > "10" as texts. A missing compare field passes, while a Null
// in either field goes through the comparison like other values.
bool dq_compare_fields(const DqRuleRun& rule, const plan::Value& value, const plan::Row& row) {
  const plan::Value* other = rule.compare_slot.find(row, rule.rule.compare_field);
  if (!other) return true;
  if (auto a = plan::numeric_reading(value)) {
    if (auto b = plan::numeric_reading(*other)) return dq_compare(rule.rule.compare_op, *a, *b);
  }
  // Two buffers, because both views must stay valid during the comparison and each may point into
  // its own buffer.
  std::string sa, sb;
  // std::string_view compares bytes as unsigned, a proper prefix first.
  return dq_compare(rule.rule.compare_op, dq_value_text(value, sa), dq_value_text(*other, sb));
}

// Fails when the dataset is not loaded. The dataset's own key index serves when ref_field is its
// key; another field goes through the index that first_row_with builds on first use.
bool dq_referential(const DqRuleRun& rule, std::string_view text, const DqRowInputs& in) {
  const engine::Dataset* dataset = in.references ? in.references->dataset(rule.rule.mat_name) : nullptr;
  if (!dataset) return false;
  if (dataset->key_field && *dataset->key_field == rule.rule.ref_field) {
    return DqReferences::first_row_by_key(*dataset, text) != nullptr;
  }
  return in.references->first_row_with(rule.rule.mat_name, rule.rule.ref_field, text) != nullptr;
}

// A rule without an expression passes. The expression sees the row as earlier rules left it,
// repairs included.
bool dq_custom(const DqRuleRun& rule, const plan::Row& row, const DqRowInputs& in) {
  if (!rule.expression) return true;
  expr::EvalContext ctx(in.variables);
  ctx.add_input(expr::kRowInput, row);
  return engine::eval_condition(*rule.expression, ctx);
}

}  // namespace

// Works in two steps: checks that settle Null themselves return from the first switch, and the
// rest go on with the field's text. A rule such as is_email therefore accepts an absent value, and
// rejecting it takes a not_null or not_empty rule on the same field.
bool dq_check_passes(const DqRuleRun& rule, const plan::Row& row, const DqRowInputs& in) {
  const plan::Value* found = rule.field_slot.find(row, rule.rule.field);
  const plan::Value& value = found ? *found : kDqNull;
  // First the checks for which a Null field is no special case (or the case itself).
  switch (rule.check) {
    case DqCheck::compare_fields:
      return dq_compare_fields(rule, value, row);
    case DqCheck::custom:
      return dq_custom(rule, row, in);
    case DqCheck::other:
      return true;
    case DqCheck::not_null:
      return !value.is_null();
    default:
      break;
  }
  if (value.is_null()) return rule.check != DqCheck::not_empty;
  std::string scratch;
  const std::string_view text = dq_value_text(value, scratch);
  switch (rule.check) {
    case DqCheck::not_empty:
      return !text::is_blank(text);
    case DqCheck::is_numeric:
      // The kind decides first: a string must read as a number, and a kind that is neither a
      // number nor a string fails.
      switch (value.kind()) {
        case plan::ValueKind::Int:
        case plan::ValueKind::Float:
        case plan::ValueKind::Decimal:
          return true;
        case plan::ValueKind::String:
          return plan::numeric_reading(value).has_value();
        default:
          return false;
      }
    case DqCheck::is_date:
      return datetime::parse_datetime_text(text).has_value();
    case DqCheck::is_email:
      return dq_is_email(text);
    case DqCheck::is_url:
      return text.starts_with("http://") || text.starts_with("https://");
    case DqCheck::min_length:
      // The length is counted in scalars, not bytes. Without a readable bound the check passes.
      return !rule.min_count || text::count_scalars(text) >= *rule.min_count;
    case DqCheck::max_length:
      return !rule.max_count || text::count_scalars(text) <= *rule.max_count;
    case DqCheck::in_list:
      return dq_is_listed(rule.list_items, text);
    case DqCheck::not_in_list:
      return !dq_is_listed(rule.list_items, text);
    case DqCheck::range: {
      const auto v = plan::numeric_reading(value);
      if (!v) return false;
      // The negated form makes NaN fail: NaN >= 0 is false, so its negation returns false from the
      // check.
      if (rule.min_number && !(*v >= *rule.min_number)) return false;
      if (rule.max_number && !(*v <= *rule.max_number)) return false;
      return true;
    }
    case DqCheck::referential:
      return dq_referential(rule, text, in);
    case DqCheck::pattern:
      return rule.pattern && regex::search(*rule.pattern, text);
    default:
      return true;
  }
}

}  // namespace velmora::nodes::data_quality
