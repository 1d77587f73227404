/*
 * Folds values into one aggregate result without keeping the rows. A function name is resolved
 * once to an enum value, which picks the kind of state the accumulator starts with; add then
 * updates that state for each selected row and result turns it into a value. Running folds need
 * constant space, while median, variance and standard deviation gather their numbers and compute
 * only at the end. The last function drives the same accumulator over rows that are already in
 * memory.
 */
#include "nodes/aggregate/aggregate_functions.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/node_helpers.h"
#include "expr/compiled_expr.h"

namespace velmora::nodes::aggregate {

using plan::Value;
using plan::ValueKind;

AggregateFunction aggregate_function_named(std::string_view fn, std::string_view field) {
  using F = AggregateFunction;
  if (fn == "count") return field.empty() ? F::count_rows : F::count;
  if (fn == "count_distinct") return F::count_distinct;
  if (fn == "sum") return F::sum;
  if (fn == "avg") return F::avg;
  if (fn == "min") return F::min;
  if (fn == "max") return F::max;
  if (fn == "first") return F::first;
  if (fn == "last") return F::last;
  if (fn == "median") return F::median;
  if (fn == "variance") return F::variance;
  if (fn == "std_dev") return F::std_dev;
  if (fn == "string_agg") return F::string_agg;
  if (fn == "array_agg" || fn == "json_agg") return F::array_agg;
  return F::unknown;
}

// Fixes which alternative the variant holds for the accumulator's whole life. The switches in add
// and result fetch that same alternative with std::get, which throws std::bad_variant_access on a
// mismatch, so a new function has to be entered in all three places alike. An unknown function
// keeps the empty monostate, which neither of them touches.
AggregateAccumulator::AggregateAccumulator(AggregateFunction fn, std::string_view separator)
    : fn_(fn), separator_(separator) {
  using F = AggregateFunction;
  switch (fn) {
    case F::count_rows:
    case F::count: state_.emplace<std::uint64_t>(0); break;
    case F::count_distinct: state_.emplace<std::unordered_set<std::string>>(); break;
    case F::sum:
    case F::avg: state_.emplace<plan::NumericFold>(); break;
    case F::min: state_.emplace<plan::ExtremeFold>(false); break;
    case F::max: state_.emplace<plan::ExtremeFold>(true); break;
    case F::first:
    case F::last: state_.emplace<Value>(); break;
    case F::median:
    case F::variance:
    case F::std_dev: state_.emplace<std::vector<double>>(); break;
    case F::string_agg: state_.emplace<Text>(); break;
    case F::array_agg: state_.emplace<json::Json>(json::Json::array()); break;
    case F::unknown: break;
  }
}

void AggregateAccumulator::add(const Value* value) {
  using F = AggregateFunction;
  // Must come before the null check below: a row without the field arrives as nullptr and still
  // counts here.
  if (fn_ == F::count_rows) {
    ++std::get<std::uint64_t>(state_);
    return;
  }
  if (!value || value->is_null()) return;
  switch (fn_) {
    case F::count: ++std::get<std::uint64_t>(state_); break;
    // Distinctness is that of the texts, so two values that are written alike count once.
    case F::count_distinct: std::get<std::unordered_set<std::string>>(state_).insert(plan::value_to_text(*value)); break;
    case F::sum:
    case F::avg: std::get<plan::NumericFold>(state_).add(*value); break;
    case F::min:
    case F::max: std::get<plan::ExtremeFold>(state_).add(*value); break;
    case F::first: {
      Value& kept = std::get<Value>(state_);
      // A Null state means that nothing has been kept yet; this works because Null values have
      // already returned above.
      if (kept.is_null()) kept = *value;
      break;
    }
    case F::last: std::get<Value>(state_) = *value; break;
    case F::median:
    case F::variance:
    case F::std_dev:
      // A value without a numeric reading is skipped and does not enter the number count that
      // variance and median divide or index by.
      if (auto f = plan::numeric_reading(*value)) std::get<std::vector<double>>(state_).push_back(*f);
      break;
    case F::string_agg: {
      Text& t = std::get<Text>(state_);
      // The flag, not an empty text, tells whether a value came before: "" followed by "a" gives
      // ", a" with the default separator.
      if (t.any) t.text += separator_;
      t.any = true;
      plan::append_value_text(*value, t.text);
      break;
    }
    case F::array_agg: std::get<json::Json>(state_).push_back(plan::value_to_json(*value)); break;
    case F::count_rows:
    case F::unknown: break;
  }
}

// Divides by n - 1, hence the minimum of two numbers. For 2, 4, 6 the mean is 4, the squared
// deviations add up to 8, and the result is 8 / 2 = 4.
std::optional<double> sample_variance(std::span<const double> numbers) {
  if (numbers.size() < 2) return std::nullopt;
  double sum = 0;
  for (double x : numbers) sum += x;
  const double n = static_cast<double>(numbers.size());
  const double mean = sum / n;
  double squares = 0;
  for (double x : numbers) squares += (x - mean) * (x - mean);
  return squares / (n - 1);
}

std::optional<double> median_of(std::vector<double>& numbers) {
  if (numbers.empty()) return std::nullopt;
  // A total order (NaN after every number) keeps the sort within its precondition.
  std::sort(numbers.begin(), numbers.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const std::size_t n = numbers.size();
  if (n % 2 == 1) return numbers[n / 2];
  // For an even count the two middle places are n/2 - 1 and n/2: 1, 3, 5, 9 takes places 1 and 2
  // and gives (3 + 5) * 0.5 = 4.
  return (numbers[n / 2 - 1] + numbers[n / 2]) * 0.5;
}

// Leaves the state as it is, so it can be called again or between two adds. With nothing added,
// the counts give 0, string_agg an empty text, array_agg an empty array, and first, last, median,
// variance and std_dev give Null.
Value AggregateAccumulator::result() const {
  using F = AggregateFunction;
  auto as_float = [](std::optional<double> f) { return f ? Value::floating(*f) : Value::null(); };
  switch (fn_) {
    case F::count_rows:
    case F::count: return Value::integer(static_cast<std::int64_t>(std::get<std::uint64_t>(state_)));
    case F::count_distinct:
      return Value::integer(static_cast<std::int64_t>(std::get<std::unordered_set<std::string>>(state_).size()));
    case F::sum: return std::get<plan::NumericFold>(state_).sum();
    case F::avg: return std::get<plan::NumericFold>(state_).average();
    case F::min:
    case F::max: return std::get<plan::ExtremeFold>(state_).result();
    case F::first:
    case F::last: return std::get<Value>(state_);
    case F::median: {
      // Works on a copy because median_of sorts its argument in place and this method is const.
      std::vector<double> numbers = std::get<std::vector<double>>(state_);
      return as_float(median_of(numbers));
    }
    case F::variance: return as_float(sample_variance(std::get<std::vector<double>>(state_)));
    case F::std_dev: {
      auto v = sample_variance(std::get<std::vector<double>>(state_));
      return as_float(v ? std::optional<double>(std::sqrt(*v)) : std::nullopt);
    }
    case F::string_agg: return Value::string(std::get<Text>(state_).text);
    case F::array_agg: return Value::json(std::get<json::Json>(state_));
    case F::unknown: return Value::null();
  }
  return Value::null();
}

Value compute_aggregate(std::span<const plan::Row> rows, const AggFunction& function, const expr::Variables& variables) {
  AggregateAccumulator acc(aggregate_function_named(function.fn, function.field), function.separator);
  std::optional<expr::CompiledExpr> filter;
  if (function.filter) filter = expr::compile_expr(*function.filter);
  plan::FieldSlot slot;
  for (const plan::Row& row : rows) {
    if (filter) {
      expr::EvalContext ctx(&variables);
      ctx.add_input(expr::kRowInput, row);
      // A rejected row never reaches the accumulator, so even a count of rows leaves it out.
      if (!engine::eval_condition(*filter, ctx)) continue;
    }
    acc.add(slot.find(row, function.field));
  }
  return acc.result();
}

}  // namespace velmora::nodes::aggregate
