#pragma once
// The window functions of a window node, computed over one partition whose rows are already
// in their final order. Every function reads the rows as they came in, never another
// function's output, so the results of all functions are worked out first and set into the
// rows afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "nodes/window/window_settings.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::window {

enum class WindowFn {
  unknown,
  row_number, rank, dense_rank, percent_rank, cume_dist, ntile, topn_flag,
  lag, lead, first_value, last_value, nth_value,
  delta, cumsum, cumprod, cumcount, moving_sum, moving_avg, moving_min, moving_max, moving_stddev, ratio_to_report,
  change_detect, streak, sessionize, interpolate,
};

// The exact, case-sensitive name; unknown for anything else.
WindowFn window_fn_from_name(std::string_view name);

// One WindowDef with its parameters worked out and its condition compiled, once per run.
struct PreparedWindow {
  const WindowDef* def = nullptr;
  WindowFn fn = WindowFn::unknown;
  std::int64_t offset = 1;       // lag / lead
  std::int64_t size = 3;         // size n
  std::int64_t gap = 1800;       // sessionize, seconds
  plan::Value default_value;     // lag / lead
  std::optional<expr::CompiledExpr> condition;  // streak
  plan::FieldSlot slot;          // where `field` sits in the schema seen last
};

// Never fails: an unknown name or a streak without condition is reported when a partition
// is computed, so an empty input never fails for it. `defs` must outlive the result.
std::vector<PreparedWindow> prepare_window_functions(std::span<const WindowDef> defs);

// Sets every function's output field in every row of the partition (in place when the row
// has the field, appended otherwise), in list order. On an error ("window: unknown function
// '{}'", or a streak without condition) the rows are left as they were.
Result<void> compute_window_functions(std::vector<plan::Row>& rows, std::vector<PreparedWindow>& windows,
                                      const expr::Variables& variables);

// Readings of one optional value (nullptr: the row lacks the field).
// Int, Float, Decimal as a double, a String whose whole text reads as a float; else none.
std::optional<double> value_to_f64(const plan::Value* v);
// Both absent, or both present with the same text.
bool same_value_text(const plan::Value* a, const plan::Value* b);
// Int as seconds; String, Date, DateTime as a date-time text taken as UTC; else none.
std::optional<std::int64_t> value_to_epoch_seconds(const plan::Value* v);

// Arithmetic over the numbers of one frame, in row order. Kept apart so that it can later be
// shared with the aggregate accumulators.
double frame_sum(std::span<const double> numbers);
std::optional<double> frame_mean(std::span<const double> numbers);  // none when empty
// The extreme, from +inf (min) or -inf (max); a NaN never replaces it.
double frame_min(std::span<const double> numbers);
double frame_max(std::span<const double> numbers);
// Sample form (k - 1); none for fewer than two numbers.
std::optional<double> frame_sample_stddev(std::span<const double> numbers);

}  // namespace velmora::nodes::window
