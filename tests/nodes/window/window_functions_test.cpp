// The window functions over one partition: each function's table of cases over Int, Float,
// Decimal, text, Null and missing fields, with the edge cases of positions, frames, ties and
// overflowing settings; the readings they share; and how several functions of one call meet.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "expr/expr_node_reader.h"
#include "nodes/window/window_functions.h"
#include "plan/decimal.h"
#include "support/show_value.h"

namespace velmora::nodes::window {
namespace {

using json::Json;
using plan::Value;
using velmora::testing::show_value;

// Runs the window functions over small hand-built partitions and compares what they write, mostly
// as text of the form Kind:text. The table tests pass Case entries to check_cases, which builds
// the rows with partition_of, runs one definition through run_windows and compares the whole
// output column. Tests about errors or several functions in one call use prepare_window_functions
// and then compute_window_functions themselves, since the second takes what the first returns and
// writes its results into the rows it is given. The last tests call the shared readings of values
// and the name lookup directly, because the tables rest on them.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The text must be a valid decimal, as the parse result is dereferenced at once. Its scale
// survives, so "1.5" and "1.50" give values that show differently.
Value dec(const char* text) { return Value::decimal(*plan::Decimal::parse(text)); }
Value str(const char* text) { return Value::string(text); }
Value num(std::int64_t i) { return Value::integer(i); }
Value flo(double d) { return Value::floating(d); }

// One row per entry: "id" then "v" (no "v" where the entry is none).
std::vector<plan::Row> partition_of(const std::vector<std::optional<Value>>& values) {
  // The "id" field keeps each row non-empty, so an entry without a value becomes a row that lacks
  // "v", not a row without fields.
  std::vector<plan::Row> rows;
  for (std::size_t i = 0; i < values.size(); ++i) {
    plan::Row row;
    plan::put_row_field(row, "id", num(static_cast<std::int64_t>(i)));
    // An empty optional leaves the field out, while Value() stores a Null: {kMissing, Value()}
    // gives one row with only "id" and one with "id" and a Null "v". Several functions treat the
    // two differently.
    if (values[i]) plan::put_row_field(row, "v", *values[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Settings left out stay unset, so a case can reach the function's own default. The fixed "v" and
// "out" match partition_of and run_windows; a test that needs other fields overwrites them
// afterwards. Offset is the third argument, which is why the lag and lead cases pass nullopt for
// n.
WindowDef def_of(const char* fn, std::optional<std::int64_t> n = std::nullopt,
                 std::optional<std::int64_t> offset = std::nullopt, std::optional<Json> null_default = std::nullopt) {
  WindowDef d;
  d.fn = fn;
  d.field = "v";
  d.output_field = "out";
  d.n = n;
  d.offset = offset;
  d.null_default = std::move(null_default);
  return d;
}

// The output field of every row as Kind:text, or the error.
Result<std::vector<std::string>> run_windows(std::vector<plan::Row> rows, const std::vector<WindowDef>& defs,
                                             const std::string& out = "out") {
  // The rows come in by value because the computation adds the output field to them in place, and
  // the column is then read back from this same copy.
  auto prepared = prepare_window_functions(defs);
  expr::Variables variables;
  auto r = compute_window_functions(rows, prepared, variables);
  if (!r) return std::move(r).take_error();
  std::vector<std::string> shown;
  for (const plan::Row& row : rows) {
    // A null pointer means the field was never written. Showing it as "absent" keeps it apart from
    // a written Null, which shows as "Null:".
    const Value* v = plan::get_row_field(row, out);
    shown.push_back(v ? show_value(*v) : "absent");
  }
  return shown;
}

// The expected list needs one text for each value, in row order, because the two lists are
// compared whole.
struct Case {
  const char* name;
  WindowDef def;
  std::vector<std::optional<Value>> values;
  std::vector<std::string> expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_windows(partition_of(c.values), {c.def});
    // A failed run ends the table here, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

// Gives the absent field a name in the tables, where it often stands next to Value(), the Null.
const std::optional<Value> kMissing = std::nullopt;

TEST(WindowFunctions, NumberingAndRanks) {
  // The tie in the first two rows separates the numberings: rank counts the rows before it and
  // jumps to 3, dense_rank goes on with 2. The functions that go by position ignore the tie:
  // percent_rank gives i / (rows - 1), so 0, 1/2 and 2/2, and cume_dist gives (i + 1) / rows, so
  // 1/3, 2/3 and 1.
  const std::vector<std::optional<Value>> tens = {num(10), num(10), num(20)};
  // Ten rows do not divide evenly by the default of 3 buckets. The bucket is i × 3 / 10 rounded
  // down, plus 1: row 3 gives 9/10 and stays in bucket 1, row 4 gives 12/10 and starts bucket 2,
  // so the sizes are 4, 3 and 3.
  std::vector<std::optional<Value>> ten_rows(10, num(1));
  // The settings at the edge show how n is bounded. An n of -5 makes a single ntile bucket, and
  // topn_flag still flags the first row with n 0. With the largest n, row 2 needs 2 × (2^63 - 1) /
  // 3 rounded down, plus 1, a product that a signed 64-bit integer cannot hold. A single row has a
  // percent_rank of 0, where the plain formula would divide 0 by 0.
  check_cases({
      {"row_number", def_of("row_number"), tens, {"Int:1", "Int:2", "Int:3"}},
      {"rank with a tie", def_of("rank"), tens, {"Int:1", "Int:1", "Int:3"}},
      {"dense_rank with a tie", def_of("dense_rank"), tens, {"Int:1", "Int:1", "Int:2"}},
      {"percent_rank by position", def_of("percent_rank"), tens, {"Float:0", "Float:0.5", "Float:1"}},
      {"percent_rank of one row", def_of("percent_rank"), {num(1)}, {"Float:0"}},
      {"cume_dist by position, ties apart", def_of("cume_dist"), tens,
       {"Float:0.3333333333333333", "Float:0.6666666666666666", "Float:1"}},
      {"ntile without n", def_of("ntile"), ten_rows,
       {"Int:1", "Int:1", "Int:1", "Int:1", "Int:2", "Int:2", "Int:2", "Int:3", "Int:3", "Int:3"}},
      {"ntile below 2 is one bucket", def_of("ntile", -5), {num(1), num(2)}, {"Int:1", "Int:1"}},
      // i × n beyond 64 bits stays exact.
      {"ntile with the largest n", def_of("ntile", kMax), {num(1), num(2), num(3)},
       {"Int:1", "Int:3074457345618258603", "Int:6148914691236517205"}},
      {"topn_flag without n", def_of("topn_flag"), {num(1), num(2), num(3), num(4)},
       {"Bool:true", "Bool:true", "Bool:true", "Bool:false"}},
      {"topn_flag with n 0", def_of("topn_flag", 0), {num(1), num(2)}, {"Bool:true", "Bool:false"}},
      {"topn_flag with n 1", def_of("topn_flag", 1), {num(1), num(2)}, {"Bool:true", "Bool:false"}},
      // Neighbours are compared by text: Int 5 and "5" tie, Null and "" tie, Null and a
      // missing field differ, two missing fields tie.
      {"rank by text", def_of("rank"), {num(5), str("5"), Value(), str(""), kMissing, kMissing},
       {"Int:1", "Int:1", "Int:3", "Int:3", "Int:5", "Int:5"}},
      {"dense_rank by text", def_of("dense_rank"), {num(5), str("5"), Value(), str(""), kMissing, kMissing},
       {"Int:1", "Int:1", "Int:2", "Int:2", "Int:3", "Int:3"}},
      {"change_detect by text", def_of("change_detect"), {num(10), num(10), num(20), str("20"), Value(), kMissing},
       {"Bool:false", "Bool:false", "Bool:true", "Bool:false", "Bool:true", "Bool:true"}},
      {"Decimal scale is part of the text", def_of("change_detect"), {dec("1.5"), dec("1.50"), flo(1.5)},
       {"Bool:false", "Bool:true", "Bool:true"}},
  });
}

// Without an offset, lag reads one row back and lead one row ahead; a negative offset turns the
// direction round. A target outside the partition gives the default, or Null when there is none.
TEST(WindowFunctions, OffsetsAndPositions) {
  const std::vector<std::optional<Value>> abc = {str("a"), str("b"), str("c")};
  // The extreme offsets must end in the default, though 0 - kMin and 1 + kMax do not fit in 64
  // bits. nth_value counts from 1, so its default of 3 reads the row at index 2. In the case with
  // default 9, row 0 has no row before it and gets 9, row 1 copies the Null of row 0, and row 2
  // finds the field missing in row 1 and gets 9. The default 18446744073709551615 shows one higher
  // because a double rounds it to 2^64.
  check_cases({
      {"lag without offset or default", def_of("lag"), abc, {"Null:", "String:a", "String:b"}},
      {"lag with default 0", def_of("lag", std::nullopt, std::nullopt, Json(0)), abc, {"Int:0", "String:a", "String:b"}},
      {"a text default never becomes a date", def_of("lag", std::nullopt, std::nullopt, Json("2024-01-01")), abc,
       {"String:2024-01-01", "String:a", "String:b"}},
      {"a default above i64 is a Float", def_of("lag", std::nullopt, std::nullopt, Json(18446744073709551615ull)), abc,
       {"Float:18446744073709551616", "String:a", "String:b"}},
      {"lag with offset -1 looks forward", def_of("lag", std::nullopt, -1), abc, {"String:b", "String:c", "Null:"}},
      {"lead with offset -1 looks back", def_of("lead", std::nullopt, -1), abc, {"Null:", "String:a", "String:b"}},
      {"lead with offset 2", def_of("lead", std::nullopt, 2, Json("x")), abc, {"String:c", "String:x", "String:x"}},
      {"offset 0 is the row itself", def_of("lag", std::nullopt, 0), abc, {"String:a", "String:b", "String:c"}},
      {"lag with the smallest offset", def_of("lag", std::nullopt, kMin, Json(-1)), abc, {"Int:-1", "Int:-1", "Int:-1"}},
      {"lead with the largest offset", def_of("lead", std::nullopt, kMax, Json(-1)), abc, {"Int:-1", "Int:-1", "Int:-1"}},
      {"lag with the largest offset", def_of("lag", std::nullopt, kMax, Json(-1)), abc, {"Int:-1", "Int:-1", "Int:-1"}},
      // A Null source stays Null; only a missing field takes the default.
      {"lag keeps Null, defaults a missing field", def_of("lag", std::nullopt, std::nullopt, Json(9)),
       {Value(), kMissing, num(3)}, {"Int:9", "Null:", "Int:9"}},
      {"lag copies any kind", def_of("lag"), {dec("2.50"), flo(0.1)}, {"Null:", "Decimal:2.50"}},
      {"first_value skips missing and Null", def_of("first_value"), {kMissing, Value(), num(3), num(4), Value()},
       {"Int:3", "Int:3", "Int:3", "Int:3", "Int:3"}},
      {"last_value skips missing and Null", def_of("last_value"), {kMissing, Value(), num(3), num(4), Value()},
       {"Int:4", "Int:4", "Int:4", "Int:4", "Int:4"}},
      {"first_value of nothing", def_of("first_value"), {kMissing, Value()}, {"Null:", "Null:"}},
      {"nth_value without n is row 2", def_of("nth_value"), {num(1), num(2), str("z"), num(4)},
       {"String:z", "String:z", "String:z", "String:z"}},
      {"nth_value beyond the partition", def_of("nth_value"), {num(1), num(2)}, {"Null:", "Null:"}},
      {"nth_value of a row without the field", def_of("nth_value", 2), {num(1), kMissing}, {"Null:", "Null:"}},
      {"nth_value below 2 is row 0", def_of("nth_value", 0), {num(7), num(8)}, {"Int:7", "Int:7"}},
      {"nth_value with the largest n", def_of("nth_value", kMax), {num(7)}, {"Null:"}},
  });
}

TEST(WindowFunctions, RunningNumbers) {
  // A text on purpose: "NaN" is read as a number, so it enters the total instead of being skipped
  // like "x".
  const Value nan = str("NaN");
  // delta compares with the row directly before, not with the last number seen: in 5, "x", 8 the
  // third row stays Null. The running functions skip what is not a number and repeat their last
  // result, starting from 0 for a sum and 1 for a product. cumcount goes by presence instead, so
  // an empty text counts but Null does not. ratio_to_report divides by the total of the partition,
  // 1/4 and 3/4, and gives Null where that total is 0.
  check_cases({
      {"delta with a text in between", def_of("delta"), {num(5), str("x"), num(8)}, {"Null:", "Null:", "Null:"}},
      {"delta over Int, Float and a number text", def_of("delta"), {num(5), flo(7.5), str("10")},
       {"Null:", "Float:2.5", "Float:2.5"}},
      {"delta over Decimal", def_of("delta"), {dec("1.25"), dec("2.00")}, {"Null:", "Float:0.75"}},
      // Numbers are read as 64-bit floats, so a Decimal sum comes back a Float.
      {"cumsum over every kind", def_of("cumsum"), {num(1), Value(), str("2.5"), dec("0.50"), str(" 1"), kMissing,
                                                   Value::boolean(true)},
       {"Float:1", "Float:1", "Float:3.5", "Float:4", "Float:4", "Float:4", "Float:4"}},
      {"cumsum of nothing is 0", def_of("cumsum"), {Value(), str("x")}, {"Float:0", "Float:0"}},
      {"cumsum keeps float rounding", def_of("cumsum"), {flo(0.1), flo(0.2)}, {"Float:0.1", "Float:0.30000000000000004"}},
      {"cumprod", def_of("cumprod"), {num(2), kMissing, str("3"), str("inf")}, {"Float:2", "Float:2", "Float:6", "Float:inf"}},
      {"cumprod of nothing is 1", def_of("cumprod"), {Value()}, {"Float:1"}},
      {"cumcount", def_of("cumcount"), {num(1), Value(), kMissing, num(2), str("")},
       {"Int:1", "Int:1", "Int:1", "Int:2", "Int:3"}},
      {"ratio_to_report", def_of("ratio_to_report"), {num(1), num(3), str("x")}, {"Float:0.25", "Float:0.75", "Null:"}},
      {"ratio_to_report of total 0", def_of("ratio_to_report"), {num(2), num(-2)}, {"Null:", "Null:"}},
      {"ratio_to_report of no number", def_of("ratio_to_report"), {Value()}, {"Null:"}},
      {"a NaN total is not 0", def_of("ratio_to_report"), {nan, num(1), kMissing}, {"Float:NaN", "Float:NaN", "Null:"}},
  });
}

TEST(WindowFunctions, MovingFrames) {
  // A frame is the current row and the n - 1 rows before it, cut off at the start of the
  // partition. With n 2 the last frame is {2, 4}: the average is 3, and the deviation is the
  // square root of (1 + 1) / (2 - 1), about 1.414. That divisor is the count less one, so a frame
  // with a single number gives Null.
  const std::vector<std::optional<Value>> one_two_four = {num(1), num(2), num(4)};
  // Comparisons with NaN are false. For the minimum of NaN, 5, NaN, NaN with n 2, the third frame
  // {5, NaN} keeps 5, and the last holds no number that could replace the starting infinity.
  const Value nan = flo(std::numeric_limits<double>::quiet_NaN());
  // n counts rows, not numbers. In the case "x", Null, 4, missing, missing with n 2, the fourth
  // frame still reaches the 4, but the fifth holds two missing fields and gives Null.
  check_cases({
      {"moving_avg n 2", def_of("moving_avg", 2), one_two_four, {"Float:1", "Float:1.5", "Float:3"}},
      {"moving_stddev n 2", def_of("moving_stddev", 2), one_two_four,
       {"Null:", "Float:0.7071067811865476", "Float:1.4142135623730951"}},
      {"moving_sum without n is 3 rows", def_of("moving_sum"), {num(1), num(2), num(3), num(4)},
       {"Float:1", "Float:3", "Float:6", "Float:9"}},
      {"moving_sum below 2 is the row", def_of("moving_sum", 0), {num(1), num(2)}, {"Float:1", "Float:2"}},
      {"moving_sum with the largest n is running", def_of("moving_sum", kMax), {num(1), num(2), num(3)},
       {"Float:1", "Float:3", "Float:6"}},
      {"frames without numbers are Null", def_of("moving_avg", 2), {str("x"), Value(), num(4), kMissing, kMissing},
       {"Null:", "Null:", "Float:4", "Float:4", "Null:"}},
      {"moving_min", def_of("moving_min", 2), {num(3), str("1"), num(2)}, {"Float:3", "Float:1", "Float:1"}},
      {"moving_max", def_of("moving_max", 2), {num(3), str("1"), num(2)}, {"Float:3", "Float:3", "Float:2"}},
      // A NaN never replaces the extreme, so a frame of NaN alone keeps the starting infinity.
      {"moving_min over NaN", def_of("moving_min", 2), {nan, num(5), nan, nan}, {"Float:inf", "Float:5", "Float:5", "Float:inf"}},
      {"moving_max over NaN", def_of("moving_max", 2), {nan, num(5)}, {"Float:-inf", "Float:5"}},
      {"moving_stddev of one number", def_of("moving_stddev", 3), {num(2), str("x"), Value()}, {"Null:", "Null:", "Null:"}},
      {"moving_stddev over Decimal", def_of("moving_stddev", 3), {dec("1.0"), dec("3.0")}, {"Null:", "Float:1.4142135623730951"}},
  });
}

// A session opens when the pause since the row directly before is greater than the gap. Without n,
// a pause of 1800 s stays in the session and one of 2401 s, from 10:20:00 to 11:00:01, opens S2. A
// row without a time breaks the chain: in 0, missing, 5000 the last row has nothing to compare
// with and stays in S1.
TEST(WindowFunctions, SessionsAndInterpolation) {
  // With a gap of 86399 s, "02/03/2024" opens S2 only if read day first, one day of 86400 s after
  // 1 March; month first would go back in time. The widest jump is 2^64 - 1, which would wrap to
  // -1 in 64 bits and stay in S1. Interpolation goes by row position: between 2 at row 1 and 8 at
  // row 4 each row adds 6 / 3 = 2, giving 4 and 6, while the ends copy the nearest number.
  check_cases({
      {"sessionize by date-time text", def_of("sessionize"),
       {str("2024-03-01 10:00:00"), str("2024-03-01 10:20:00"), str("2024-03-01T11:00:01"), Value::date_time("2024-03-01 11:00:02")},
       {"String:S1", "String:S1", "String:S2", "String:S2"}},
      {"exactly the gap stays in the session", def_of("sessionize"), {str("2024-03-01 10:00:00"), str("2024-03-01 10:30:00")},
       {"String:S1", "String:S1"}},
      {"a date is midnight", def_of("sessionize", 86399), {Value::date("2024-03-01"), str("02/03/2024")},
       {"String:S1", "String:S2"}},
      {"dates before 1970", def_of("sessionize", 100), {str("1969-12-31 23:59:00"), num(0), num(61)},
       {"String:S1", "String:S1", "String:S1"}},
      {"Int seconds with n", def_of("sessionize", 100), {num(0), num(100), num(5000)}, {"String:S1", "String:S1", "String:S2"}},
      {"no time keeps the session", def_of("sessionize", 100), {num(0), kMissing, num(5000), str("x"), num(9000), Value()},
       {"String:S1", "String:S1", "String:S1", "String:S1", "String:S1", "String:S1"}},
      {"time going back", def_of("sessionize", 100), {num(5000), num(0), num(50)}, {"String:S1", "String:S1", "String:S1"}},
      // Differences beyond 64 bits compare exactly.
      {"the widest jump forward", def_of("sessionize"), {num(kMin), num(kMax)}, {"String:S1", "String:S2"}},
      {"the widest jump back", def_of("sessionize"), {num(kMax), num(kMin)}, {"String:S1", "String:S1"}},
      // The gap is taken as given: with a negative gap, a pause of 0 s opens a session.
      {"a negative gap", def_of("sessionize", -1), {num(10), num(10), num(5)}, {"String:S1", "String:S2", "String:S2"}},
      {"interpolate by position", def_of("interpolate"), {kMissing, num(2), kMissing, str("x"), num(8), Value()},
       {"Float:2", "Float:2", "Float:4", "Float:6", "Float:8", "Float:8"}},
      {"interpolate without numbers", def_of("interpolate"), {kMissing, Value()}, {"Null:", "Null:"}},
      {"interpolate reads Decimal and text", def_of("interpolate"), {dec("1.5"), Value(), str("2.5")},
       {"Float:1.5", "Float:2", "Float:2.5"}},
  });
}

WindowDef streak_of(Json condition) {
  WindowDef d = def_of("streak");
  // With the field cleared, the count can come only from the parsed condition.
  d.field.clear();
  auto e = expr::parse_expr_node(condition);
  // This check is not fatal because ASSERT macros cannot be used in a function that returns a
  // value. The guard below therefore keeps a failed parse from being moved from.
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error());
  if (e.ok()) d.expr = std::move(*e);
  return d;
}

TEST(WindowFunctions, StreakCountsConsecutiveTruth) {
  // Reads as v > 0. Over 5, 3, -1, 4 the count goes 1, 2, drops to 0 on the false row and starts
  // again at 1.
  const Json positive = {{"kind", "BinaryOp"}, {"op", "Gt"},
                         {"left", {{"kind", "FieldRef"}, {"input", "row"}, {"field", "v"}}},
                         {"right", {{"kind", "Literal"}, {"value", 0}}}};
  // The bare field as the condition: no comparison produces a Bool first, so the value's own truth
  // decides. Decimal 0.0 counts as false and a date as true.
  const Json field = {{"kind", "FieldRef"}, {"input", "row"}, {"field", "v"}};
  check_cases({
      {"amount above 0", streak_of(positive), {num(5), num(3), num(-1), num(4)}, {"Int:1", "Int:2", "Int:0", "Int:1"}},
      // The truth rule of the field itself: "FALSE" and NaN are true, "false", "0", "" and Null false.
      {"truth of values", streak_of(field),
       {str("FALSE"), flo(std::numeric_limits<double>::quiet_NaN()), str("false"), str("0"), num(2), Value(), kMissing,
        dec("0.0"), Value::date("2024-01-01")},
       {"Int:1", "Int:2", "Int:0", "Int:0", "Int:1", "Int:0", "Int:0", "Int:0", "Int:1"}},
  });
}

TEST(WindowFunctions, ErrorsStopTheWholeCall) {
  struct Bad {
    WindowDef def;
    std::string message;
  };
  // The first two differ from a known name only in capitals or in a space. The streak entry has
  // field "v" set by def_of and still fails, so a field does not stand in for the condition.
  const Bad cases[] = {
      {def_of("Row_Number"), "window: unknown function 'Row_Number'"},
      {def_of("row number"), "window: unknown function 'row number'"},
      {def_of("streak"), "window: the streak function requires a condition (field 'Streak condition')"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.message);
    // Built afresh for each case, because a computation may write into the rows.
    std::vector<plan::Row> rows = partition_of({num(1), num(2)});
    // The entry before the failing one leaves no trace.
    std::vector<WindowDef> defs = {def_of("row_number"), c.def};
    defs[0].output_field = "rn";
    auto prepared = prepare_window_functions(defs);
    expr::Variables variables;
    auto r = compute_window_functions(rows, prepared, variables);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    // A null pointer means the field does not exist at all, which is stricter than finding it
    // Null.
    EXPECT_EQ(plan::get_row_field(rows[0], "rn"), nullptr);
  }
}

TEST(WindowFunctions, FunctionsReadTheInputRowsAndSetFieldsInListOrder) {
  std::vector<plan::Row> rows;
  for (std::int64_t i = 1; i <= 2; ++i) {
    plan::Row row;
    plan::put_row_field(row, "a", num(i));
    plan::put_row_field(row, "b", num(i * 10));
    rows.push_back(std::move(row));
  }
  // The two sums cross over: a goes into b and b goes into a. Had the second read the result of
  // the first, b would hold 1 and 3 and the sum in a would end at 4, not at 30.
  WindowDef sum_a = def_of("cumsum");
  sum_a.field = "a";
  sum_a.output_field = "b";
  WindowDef sum_b = def_of("cumsum");
  sum_b.field = "b";
  sum_b.output_field = "a";
  WindowDef first = def_of("row_number");
  first.output_field = "x";
  // Writes to the same output as row_number above. It also reads b, which the first definition
  // overwrites, so the Int:10 expected below proves that it saw the input value and not a Float
  // sum.
  WindowDef again = def_of("lag");
  again.field = "b";
  again.output_field = "x";
  const std::vector<WindowDef> defs = {sum_a, sum_b, first, again};
  auto prepared = prepare_window_functions(defs);
  expr::Variables variables;
  ASSERT_TRUE(compute_window_functions(rows, prepared, variables).ok());
  // Each reads the other's input field, not its result; the later "x" wins in the place of
  // the first.
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"a", "b", "x"}));
  // Values are stored in the order of names(), so index 0 is a, 1 is b and 2 is x. In row 0 the
  // later x wins even though it is Null and replaces a row number.
  EXPECT_EQ(show_value(rows[0].values[0]), "Float:10");
  EXPECT_EQ(show_value(rows[1].values[0]), "Float:30");
  EXPECT_EQ(show_value(rows[1].values[1]), "Float:3");
  EXPECT_EQ(show_value(rows[0].values[2]), "Null:");
  EXPECT_EQ(show_value(rows[1].values[2]), "Int:10");
}

TEST(WindowFunctions, Readings) {
  const Value five = num(5);
  const Value five_text = str("5");
  const Value null;
  const Value empty = str("");
  // These take pointers, where a null pointer stands for a missing field and so differs from a
  // pointer to a Null value. The ties in the rank and change_detect tables follow from these four
  // answers.
  EXPECT_TRUE(same_value_text(&five, &five_text));
  EXPECT_TRUE(same_value_text(&null, &empty));
  EXPECT_TRUE(same_value_text(nullptr, nullptr));
  EXPECT_FALSE(same_value_text(&null, nullptr));

  struct Number {
    Value v;
    std::optional<double> expected;
  };
  // The accepted texts are narrower than what the C function strtod takes: it would skip the
  // leading blank and also read "0x10" and "nan(1)".
  const Number numbers[] = {
      {num(-3), -3.0}, {dec("2.50"), 2.5}, {str("+1e3"), 1000.0}, {str("-Infinity"), -std::numeric_limits<double>::infinity()},
      {str(" 1"), std::nullopt}, {str("0x10"), std::nullopt}, {str("nan(1)"), std::nullopt},
      {Value::boolean(true), std::nullopt}, {Value::date("2024-01-01"), std::nullopt}, {Value(), std::nullopt},
  };
  for (const Number& c : numbers) {
    SCOPED_TRACE(show_value(c.v));
    // Compared exactly, so a NaN cannot be listed here: it is not equal to itself.
    EXPECT_EQ(value_to_f64(&c.v), c.expected);
  }
  EXPECT_EQ(value_to_f64(nullptr), std::nullopt);

  struct Time {
    Value v;
    std::optional<std::int64_t> expected;
  };
  // Fractions of a second are dropped, so 1.9 s into the second day gives 86400 + 1. Times before
  // 1970 are negative. An Int is taken as seconds as it stands, but a Float gives no time, even
  // 5.0.
  const Time times[] = {
      {num(-7), -7},
      {str("1970-01-02 00:00:01.9"), 86401},
      {str("1969-12-31"), -86400},
      {str("2024-03-01T10:00:00+02:00"), 1709287200},  // the offset is not applied
      {Value::date_time("2000-01-01 00:00:00"), 946684800},
      {flo(5.0), std::nullopt},
      {str("yesterday"), std::nullopt},
      {Value::json(Json::array()), std::nullopt},
  };
  for (const Time& c : times) {
    SCOPED_TRACE(show_value(c.v));
    EXPECT_EQ(value_to_epoch_seconds(&c.v), c.expected);
  }
}

// A name without a match gives WindowFn::unknown here and no error; the refusal comes from the
// call over the rows.
TEST(WindowFunctions, NamesMatchExactly) {
  EXPECT_EQ(window_fn_from_name("moving_stddev"), WindowFn::moving_stddev);
  EXPECT_EQ(window_fn_from_name("interpolate"), WindowFn::interpolate);
  EXPECT_EQ(window_fn_from_name("LAG"), WindowFn::unknown);
  EXPECT_EQ(window_fn_from_name("lag "), WindowFn::unknown);
}

}  // namespace
}  // namespace velmora::nodes::window
