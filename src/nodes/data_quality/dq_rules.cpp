/*
 * Prepares each rule once and then runs the prepared rules on row after row. Preparation resolves
 * names to enum values and parses texts into bounds, lists, patterns and expressions, so the row
 * pass does not parse them again. In the row pass a failed check leads to a repair attempt, a
 * write into the row and an issue. Issues point at the prepared rules, so those must stay in place
 * and outlive the issues.
 */
#include "nodes/data_quality/dq_rules.h"

#include <fmt/format.h>

#include <utility>

#include "base/numbers.h"
#include "base/text.h"

namespace velmora::nodes::data_quality {
namespace {

struct DqCheckName {
  std::string_view name;
  DqCheck check;
};
// A name missing from this table becomes DqCheck::other, which passes on every row. A new check
// therefore needs an entry here as well as a case in dq_check_passes.
constexpr DqCheckName kDqChecks[] = {
    {"not_null", DqCheck::not_null},       {"not_empty", DqCheck::not_empty},
    {"is_numeric", DqCheck::is_numeric},   {"is_date", DqCheck::is_date},
    {"is_email", DqCheck::is_email},       {"is_url", DqCheck::is_url},
    {"min_length", DqCheck::min_length},   {"max_length", DqCheck::max_length},
    {"in_list", DqCheck::in_list},         {"not_in_list", DqCheck::not_in_list},
    {"range", DqCheck::range},             {"compare_fields", DqCheck::compare_fields},
    {"referential", DqCheck::referential}, {"pattern", DqCheck::pattern},
    {"custom", DqCheck::custom},
};

struct DqRepairName {
  std::string_view name;
  DqRepair repair;
};
// A name missing here becomes DqRepair::other, which leaves the failed value in the row just as
// "none" does.
constexpr DqRepairName kDqRepairs[] = {
    {"none", DqRepair::none},
    {"set_null", DqRepair::set_null},
    {"set_empty_string", DqRepair::set_empty_string},
    {"set_default", DqRepair::set_default},
    {"copy_from_field", DqRepair::copy_from_field},
    {"concat_fields", DqRepair::concat_fields},
    {"copy_from_previous", DqRepair::copy_from_previous},
    {"lookup_from_materialize", DqRepair::lookup_from_materialize},
    {"expression", DqRepair::expression},
};

// The match is exact, including case and spaces.
DqCheck dq_check_of(std::string_view name) {
  for (const auto& c : kDqChecks) {
    if (c.name == name) return c.check;
  }
  return DqCheck::other;
}

DqRepair dq_repair_of(std::string_view name) {
  for (const auto& r : kDqRepairs) {
    if (r.name == name) return r.repair;
  }
  return DqRepair::other;
}

}  // namespace

// The index is also the position in the count, failure, weight and score arrays of the scoring, so
// these share the order of kDqDimensions.
std::optional<std::size_t> dq_dimension_index(std::string_view name) {
  for (std::size_t i = 0; i < kDqDimensions.size(); ++i) {
    if (kDqDimensions[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_dq_count(std::string_view text) { return numbers::parse_u64(text); }

std::optional<double> read_dq_bound(std::string_view text) {
  auto f = numbers::parse_float(text::trim(text));
  if (!f) return std::nullopt;
  return f->value;
}

// The order of the attempts sets the type: "5" becomes an integer, "5.5" a float, "true" a boolean
// and "null" a Null. What fits none of them stays a string, without its outer spaces, and blank
// text becomes an empty string.
plan::Value read_dq_default_text(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return plan::Value::string("");
  if (auto i = numbers::parse_i64(t)) return plan::Value::integer(*i);
  if (auto f = numbers::parse_float(t)) return plan::Value::floating(f->value);
  if (t == "true") return plan::Value::boolean(true);
  if (t == "false") return plan::Value::boolean(false);
  if (t == "null") return plan::Value::null();
  return plan::Value::string(std::string(t));
}

// Fills in just the parts that the rule's check and repair use. A bound that cannot be read stays
// empty, and the checks take an empty bound as no limit.
DqRuleRun prepare_dq_rule(DqRule rule) {
  DqRuleRun run;
  run.check = dq_check_of(rule.check_type);
  run.repair = dq_repair_of(rule.repair);
  run.dimension = dq_dimension_index(rule.dimension);
  // Without a label, a range rule on the field age reports "age: check 'range' failed".
  run.message = rule.label.empty() ? fmt::format("{}: check '{}' failed", rule.field, rule.check_type) : rule.label;
  switch (run.check) {
    case DqCheck::min_length:
      run.min_count = read_dq_count(rule.min);
      break;
    case DqCheck::max_length:
      run.max_count = read_dq_count(rule.max);
      break;
    case DqCheck::range:
      run.min_number = read_dq_bound(rule.min);
      run.max_number = read_dq_bound(rule.max);
      break;
    case DqCheck::in_list:
    case DqCheck::not_in_list:
      run.list_items = text::split_comma_list(rule.list);
      break;
    case DqCheck::pattern:
      // RE2 runs in linear time whatever the pattern and the text; a pattern it refuses (or
      // that would need more memory than it allows) fails the check on every value.
      run.pattern = regex::compile(rule.pattern);
      break;
    case DqCheck::custom:
      if (rule.expression) run.expression = expr::compile_expr(*rule.expression);
      break;
    default:
      break;
  }
  switch (run.repair) {
    case DqRepair::set_default:
      run.default_value = read_dq_default_text(rule.repair_default);
      break;
    case DqRepair::concat_fields:
      run.concat_names = text::split_comma_list(rule.repair_fields);
      break;
    case DqRepair::expression:
      if (rule.repair_expression) run.repair_expression = expr::compile_expr(*rule.repair_expression);
      break;
    default:
      break;
  }
  // The move comes last because the steps above still read from the rule.
  run.rule = std::move(rule);
  return run;
}

// Issues are appended and the vector is not cleared, so the caller has to hand in an empty one for
// each row.
void apply_dq_rules(std::span<const DqRuleRun> rules, plan::Row& row, const DqRowInputs& in,
                    std::vector<DqIssue>& issues) {
  for (const DqRuleRun& rule : rules) {
    if (dq_check_passes(rule, row, in)) continue;
    DqIssue issue;
    issue.rule = &rule;
    // Copied before the repair, which may overwrite the field. A missing field leaves the original
    // Null.
    if (const plan::Value* v = rule.field_slot.find(row, rule.rule.field)) issue.original = *v;
    issue.new_value = dq_repair_value(rule, row, in);
    // The new value is not checked again by the same rule, but later rules see it: when not_empty
    // puts "x" into a field, a following min_length of 3 fails on that "x".
    if (issue.new_value) plan::put_row_field(row, rule.rule.field, *issue.new_value);
    issues.push_back(std::move(issue));
  }
}

}  // namespace velmora::nodes::data_quality
