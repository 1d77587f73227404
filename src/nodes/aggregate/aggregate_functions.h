#pragma once
// The aggregate functions, computed one value at a time: an AggregateAccumulator holds one
// function's state over one group (a count, a running sum, the best value so far; the values
// themselves only where the function needs them: median, variance, distinct texts), so a
// node keeps one per group and function rather than the group's rows.
//
//   AggregateAccumulator acc(aggregate_function_named("sum"));
//   for (each selected row) acc.add(field_value_or_nullptr);
//   plan::Value v = acc.result();
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/json.h"
#include "expr/eval_context.h"
#include "nodes/aggregate/aggregate_settings.h"
#include "plan/row.h"
#include "plan/value.h"
#include "plan/value_folds.h"

namespace velmora::nodes::aggregate {

enum class AggregateFunction : std::uint8_t {
  count_rows,  // "count" without a field: every selected row
  count,
  count_distinct,
  sum,
  avg,
  min,
  max,
  first,
  last,
  median,
  variance,
  std_dev,
  string_agg,
  array_agg,  // also "json_agg"
  unknown,    // any other name: Null
};

// The function a name (matched exactly) stands for; `field` empty makes "count" count rows.
AggregateFunction aggregate_function_named(std::string_view fn, std::string_view field = "x");

class AggregateAccumulator {
 public:
  // `separator` (of string_agg) must outlive the accumulator.
  explicit AggregateAccumulator(AggregateFunction fn, std::string_view separator = ", ");

  // One selected row's value of the field; nullptr when the row lacks the field (it then
  // counts only for count_rows). Nulls count for count_rows only.
  void add(const plan::Value* value);
  plan::Value result() const;

  AggregateFunction function() const { return fn_; }

 private:
  struct Text {
    std::string text;
    bool any = false;
  };
  using State = std::variant<std::monostate, std::uint64_t, std::unordered_set<std::string>, plan::NumericFold,
                             plan::ExtremeFold, plan::Value, std::vector<double>, Text, json::Json>;

  AggregateFunction fn_;
  std::string_view separator_;
  State state_;
};

// Sample variance over the numbers in two passes (mean, then squared deviations); none below
// two numbers.
std::optional<double> sample_variance(std::span<const double> numbers);
// The middle number (mean of the two middle ones for an even count) in a total order that puts
// NaN last; sorts the numbers. None when empty.
std::optional<double> median_of(std::vector<double>& numbers);

// One function over one group's rows: the rows its filter keeps (evaluated against each row
// with the lane variables), then the function over their values of the field.
plan::Value compute_aggregate(std::span<const plan::Row> rows, const AggFunction& function,
                              const expr::Variables& variables);

}  // namespace velmora::nodes::aggregate
