// The repairs of the data-quality rules: the value a failed rule writes into its field.
#include <string>
#include <string_view>

#include "expr/evaluator.h"
#include "nodes/data_quality/dq_rules.h"

namespace velmora::nodes::data_quality {
namespace {

// Joins the fields in the order of concat_names and skips missing and Null ones together with
// their separator: "a", Null, "b" with "-" gives "a-b". When no field has a value there is no
// repair.
std::optional<plan::Value> dq_concat(const DqRuleRun& rule, const plan::Row& row) {
  std::string out;
  // A flag rather than a test for empty output, since an empty string is a value too: "" and "b"
  // with "-" give "-b".
  bool any = false;
  for (const std::string& name : rule.concat_names) {
    const plan::Value* v = plan::get_row_field(row, name);
    if (!v || v->is_null()) continue;
    if (any) out += rule.rule.repair_separator;
    plan::append_value_text(*v, out);
    any = true;
  }
  if (!any) return std::nullopt;
  return plan::Value::string(std::move(out));
}

// Takes the key from the row's repair_field, finds the first reference row for it and copies one
// field of that row. A missing dataset, key field, matching row or value field gives no repair.
std::optional<plan::Value> dq_lookup(const DqRuleRun& rule, const plan::Row& row, const DqRowInputs& in) {
  const engine::Dataset* dataset = in.references ? in.references->dataset(rule.rule.mat_name) : nullptr;
  if (!dataset) return std::nullopt;
  const plan::Value* key_value = rule.repair_slot.find(row, rule.rule.repair_field);
  if (!key_value) return std::nullopt;
  std::string scratch;
  const std::string_view key = dq_value_text(*key_value, scratch);
  // ref_field is the fallback when the rule names no lookup_field.
  const std::string& value_field = rule.rule.lookup_field.empty() ? rule.rule.ref_field : rule.rule.lookup_field;
  // A keyed dataset is searched by its key whatever the key field is called.
  const plan::Row* matched = dataset->key_field
                                 ? DqReferences::first_row_by_key(*dataset, key)
                                 : in.references->first_row_with(rule.rule.mat_name, rule.rule.repair_field, key);
  if (!matched) return std::nullopt;
  const plan::Value* v = plan::get_row_field(*matched, value_field);
  if (!v) return std::nullopt;
  // A Null found in the reference row is still a value, so it is written and the issue counts as
  // repaired.
  return *v;
}

}  // namespace

// No value and a Null value differ: std::nullopt leaves the row as it is and the issue unrepaired,
// while set_null returns a present Null that is written and counts as a repair.
std::optional<plan::Value> dq_repair_value(const DqRuleRun& rule, const plan::Row& row, const DqRowInputs& in) {
  switch (rule.repair) {
    case DqRepair::set_null:
      return plan::Value::null();
    case DqRepair::set_empty_string:
      return plan::Value::string("");
    case DqRepair::set_default:
      return rule.default_value;
    case DqRepair::copy_from_field:
      if (const plan::Value* v = rule.repair_slot.find(row, rule.rule.repair_field)) return *v;
      return std::nullopt;
    case DqRepair::concat_fields:
      return dq_concat(rule, row);
    // The first row has no previous one, so it gets no repair here.
    case DqRepair::copy_from_previous:
      if (!in.previous) return std::nullopt;
      if (const plan::Value* v = plan::get_row_field(*in.previous, rule.rule.field)) return *v;
      return std::nullopt;
    case DqRepair::lookup_from_materialize:
      return dq_lookup(rule, row, in);
    case DqRepair::expression: {
      if (!rule.repair_expression) return std::nullopt;
      expr::EvalContext ctx(in.variables);
      ctx.add_input(expr::kRowInput, row);
      // The result leaves this block while the context does not, hence the owned form.
      return expr::eval_compiled_owned(*rule.repair_expression, ctx);
    }
    case DqRepair::none:
    case DqRepair::other:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velmora::nodes::data_quality
