// The aggregate functions over one group: each function's result kind and text over Int,
// Decimal, Float, text and Null inputs, rows without the field, filters and their truth.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "expr/expr_node_reader.h"
#include "nodes/aggregate/aggregate_functions.h"
#include "support/show_value.h"

namespace velmora::nodes::aggregate {
namespace {

using json::Json;
using plan::Value;

// One row per value: {v: value} (nullopt: a row without v), each with a flag field.
std::vector<plan::Row> rows_of(const std::vector<std::optional<Value>>& values) {
  std::vector<plan::Row> rows;
  int n = 0;
  for (const auto& v : values) {
    plan::Row row;
    // Present in every row, so a row without v is still a row with content and counts where rows
    // are counted.
    plan::put_row_field(row, "n", Value::integer(n++));
    // nullopt leaves the key out altogether, while a Null value stores the key with Null. The
    // cases need both, since the functions must treat them alike.
    if (v) plan::put_row_field(row, "v", *v);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs one function over one group without a filter. The result comes back as "Kind:text", so a
// case fails on a wrong kind even when the number is right.
std::string run(const std::string& fn, const std::vector<std::optional<Value>>& values, std::string field = "v",
                std::string separator = ", ") {
  AggFunction f{field, fn, "out", std::nullopt, separator};
  return testing::show_value(compute_aggregate(rows_of(values), f, {}));
}

Value i(std::int64_t v) { return Value::integer(v); }
Value f(double v) { return Value::floating(v); }
Value s(const char* t) { return Value::string(t); }
// Dereferences the parse result directly, so the text has to be a valid decimal. Its scale is
// kept: "2.50" is shown as 2.50.
Value d(const char* t) { return Value::decimal(*plan::Decimal::parse(t)); }
const Value null = Value::null();

TEST(AggregateFunctions, EachFunctionOverItsInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The field defaults to "v". The count cases override it: an empty field counts rows, while "*"
  // is looked up as a field name that no row has and gives 0.
  struct Case {
    std::string fn;
    std::vector<std::optional<Value>> values;
    std::string expected;
    std::string field = "v";
  };
  const std::optional<Value> absent;
  // Sums widen as needed: Int with the text "3.50" gives a Decimal, and the largest Int plus 1
  // becomes a Decimal and does not overflow. Averages round to four places, 5 / 3 = 1.6667.
  // Variance divides by n - 1: for 1 to 4 the squared distances from 2.5 add up to 5, and 5 / 3 =
  // 1.666…, so a single value has no variance and gives Null. Equal values keep the first one, so
  // max of Int 5 and Decimal 5.0 stays Int. Function names are case-sensitive, and an unknown one
  // gives Null.
  const Case cases[] = {
      {"count", {i(1), null, absent, s("")}, "Int:2"},
      {"count", {null, null, absent}, "Int:3", ""},  // no field: the selected rows
      {"count", {i(1), i(2)}, "Int:0", "*"},
      {"count", {}, "Int:0"},
      {"count_distinct", {i(1), s("1"), d("1.0"), null, f(1.0)}, "Int:2"},
      {"count_distinct", {null}, "Int:0"},
      {"sum", {i(2), i(3)}, "Int:5"},
      {"sum", {i(2), s("3.50")}, "Decimal:5.50"},
      {"sum", {i(2), f(0.5)}, "Float:2.5"},
      {"sum", {i(2), s("letters")}, "Float:2"},
      {"sum", {i(std::numeric_limits<std::int64_t>::max()), i(1)}, "Decimal:9223372036854775808"},
      {"sum", {null, absent}, "Null:"},
      {"avg", {i(1), i(2)}, "Decimal:1.5"},
      {"avg", {i(1), i(2), i(2)}, "Decimal:1.6667"},
      {"avg", {i(0), i(0)}, "Decimal:0"},
      {"avg", {null}, "Null:"},
      {"min", {i(3), s("2")}, "Decimal:2"},
      {"max", {i(5), d("5.0")}, "Int:5"},
      {"max", {Value::date("2024-01-01"), Value::date("2024-02-01")}, "Null:"},
      {"min", {f(nan), i(4), f(-1.5)}, "Float:-1.5"},
      {"first", {absent, null, s("a"), i(2)}, "String:a"},
      {"last", {i(1), d("2.50"), null, absent}, "Decimal:2.50"},
      {"first", {null}, "Null:"},
      {"median", {i(1), i(2), i(3), i(4)}, "Float:2.5"},
      {"median", {d("7.25")}, "Float:7.25"},
      {"median", {i(3), f(nan), i(1), i(2)}, "Float:2.5"},  // NaN sorts after every number
      {"median", {s("x"), null}, "Null:"},
      {"median", {s("+5"), s(" 6"), s("inf")}, "Float:inf"},  // " 6" is no float literal
      {"variance", {i(1), i(2), i(3), i(4)}, "Float:1.6666666666666667"},
      {"std_dev", {i(2), i(4), i(4), i(4), i(5), i(5), i(7), i(9)}, "Float:2.138089935299395"},
      {"variance", {i(5)}, "Null:"},
      {"std_dev", {i(5), null}, "Null:"},
      {"string_agg", {s("a"), null, s("b")}, "String:a, b"},
      {"string_agg", {i(1), f(0.1), d("2.50"), Value::boolean(true)}, "String:1, 0.1, 2.50, true"},
      {"string_agg", {null}, "String:"},
      {"array_agg", {i(1), null, s("x"), f(nan), d("1.50")}, "Json:[1,\"x\",null,1.5]"},
      {"json_agg", {}, "Json:[]"},
      {"Sum", {i(1)}, "Null:"},
      {"mode", {i(1)}, "Null:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn + " -> " + c.expected);
    EXPECT_EQ(run(c.fn, c.values, c.field), c.expected);
  }
  EXPECT_EQ(run("string_agg", {s("a"), s("b")}, "v", "|"), "String:a|b");
}

TEST(AggregateFunctions, FilterKeepsTheRowsItsResultMakesTrue) {
  // The filter returns the row's flag field; the rows whose flag is true count.
  struct Case {
    Value flag;
    bool kept;
  };
  // False are Null, false, zero in any numeric kind, the empty text, "0" and exactly "false".
  // Other values count as true, among them "FALSE", a single space, NaN and an empty JSON array.
  const Case cases[] = {
      {null, false},       {Value::boolean(false), false}, {i(0), false},   {f(0.0), false},
      {f(-0.0), false},    {d("0.00"), false},             {s(""), false},  {s("0"), false},
      {s("false"), false}, {s("FALSE"), true},             {s(" "), true},  {f(std::numeric_limits<double>::quiet_NaN()), true},
      {i(-1), true},       {Value::date("2024-01-01"), true}, {Value::json(Json::array()), true},
  };
  // The parsed expression is dereferenced in every case below, so the test must stop here if
  // parsing failed.
  auto filter = expr::parse_expr_node(Json{{"kind", "DirectFieldRef"}, {"field", "flag"}});
  ASSERT_TRUE(filter.ok()) << filter.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::show_value(c.flag));
    // The first row carries the flag under test and the second is always false. A kept first row
    // gives count 1 and sum 10; a filter that was ignored would give 2 and 15.
    std::vector<plan::Row> rows = rows_of({i(10), i(5)});
    plan::put_row_field(rows[0], "flag", c.flag);
    plan::put_row_field(rows[1], "flag", Value::boolean(false));
    AggFunction count{"", "count", "n", *filter, ", "};
    AggFunction sum{"v", "sum", "s", *filter, ", "};
    // With no row left, count gives 0 but sum gives Null, since it has seen no value.
    EXPECT_EQ(testing::show_value(compute_aggregate(rows, count, {})), c.kept ? "Int:1" : "Int:0");
    EXPECT_EQ(testing::show_value(compute_aggregate(rows, sum, {})), c.kept ? "Int:10" : "Null:");
  }
}

TEST(AggregateFunctions, AccumulatorsServeOtherCallersValueByValue) {
  AggregateAccumulator acc(aggregate_function_named("avg"));
  for (std::int64_t v : {1, 2, 2}) {
    const Value value = i(v);
    acc.add(&value);
  }
  // A null pointer stands for a row without the field and must not enter the divisor: 5 / 3 =
  // 1.6667, whereas 5 / 4 would be 1.25.
  acc.add(nullptr);
  EXPECT_EQ(testing::show_value(acc.result()), "Decimal:1.6667");
  // The field matters only in choosing the kind of count: an empty one selects counting rows.
  // json_agg is a second name for array_agg.
  EXPECT_EQ(aggregate_function_named("count", ""), AggregateFunction::count_rows);
  EXPECT_EQ(aggregate_function_named("json_agg"), AggregateFunction::array_agg);
}

}  // namespace
}  // namespace velmora::nodes::aggregate
