/*
 * Runs a lambda body over a JSON array and combines the results as the function name asks. The
 * elements share one row and one child context: run sets the current element in the row under the
 * parameter's name and then calls body, so elements must be handled one at a time. Input that is
 * not an array, or a name without a branch, gives Null.
 */
#include "expr/lambda_functions.h"

#include "expr/operators.h"
#include "expr/result_cap.h"

namespace velmora::expr {

using plan::Value;

plan::Value eval_lambda_function(std::string_view name, const Value& list, std::string_view parameter,
                                 const EvalContext& ctx, const LambdaBody& body) {
  if (list.kind() != plan::ValueKind::Json || !list.as_json().is_array()) return Value();
  const json::Json& elements = list.as_json();

  const plan::Row* outer = find_lambda_row(ctx);
  // Starts from the enclosing lambda's row, so a nested body can still read the outer parameters.
  plan::Row lambda_row = outer ? *outer : plan::new_empty_row();
  EvalContext child = ctx;
  child.add_input(kLambdaInput, lambda_row);

  auto run = [&](const json::Json& element) {
    plan::set_row_field(lambda_row, parameter, plan::value_from_json(element));
    return body(child);
  };

  if (name == "filter") {
    json::Json out = json::Json::array();
    for (const auto& e : elements) {
      if (value_is_truthy(run(e))) out.push_back(e);
    }
    return Value::json(std::move(out));
  }
  if (name == "map") {
    json::Json out = json::Json::array();
    plan::ValueWeight weight{plan::kWeightPerValue, 1};
    for (const auto& e : elements) {
      const Value mapped = run(e);
      // Weighed before it is appended, so a list that grows too heavy ends the loop early.
      if (!add_element_weight(weight, plan::value_weight(mapped))) return Value();
      out.push_back(plan::value_to_json(mapped));
    }
    return Value::json(std::move(out), weight);
  }
  if (name == "count") {
    std::int64_t n = 0;
    for (const auto& e : elements) n += value_is_truthy(run(e)) ? 1 : 0;
    return Value::integer(n);
  }
  if (name == "any") {
    for (const auto& e : elements) {
      if (value_is_truthy(run(e))) return Value::boolean(true);
    }
    return Value::boolean(false);
  }
  if (name == "all") {
    for (const auto& e : elements) {
      // An empty list gives true here, but false for "any".
      if (!value_is_truthy(run(e))) return Value::boolean(false);
    }
    return Value::boolean(true);
  }
  if (name == "sum") {
    std::vector<Value> values;
    values.reserve(elements.size());
    for (const auto& e : elements) values.push_back(run(e));
    return sum_values(values);
  }
  return Value();
}

}  // namespace velmora::expr
