/*
 * Turns window definitions into prepared functions and fills their output fields, one partition at
 * a time. prepare_window_functions has to run first, to settle names, defaults and conditions;
 * compute_window_functions then lets window_column build one column of values per function and
 * writes the columns into the rows once all have succeeded. Rows must arrive sorted, since a row's
 * position is its order here. The prepared list is reused across partitions and is not const,
 * because field lookups go through the slot kept in each entry.
 */
#include "nodes/window/window_functions.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/datetime.h"
#include "engine/node_helpers.h"

namespace velmora::nodes::window {
namespace {

using plan::Value;

// The extent has to match the list: an extra entry does not compile, while a missing one leaves an
// empty name that maps to unknown.
constexpr std::array<std::pair<std::string_view, WindowFn>, 26> kWindowFnNames{{
    {"row_number", WindowFn::row_number},     {"rank", WindowFn::rank},
    {"dense_rank", WindowFn::dense_rank},     {"percent_rank", WindowFn::percent_rank},
    {"cume_dist", WindowFn::cume_dist},       {"ntile", WindowFn::ntile},
    {"topn_flag", WindowFn::topn_flag},       {"lag", WindowFn::lag},
    {"lead", WindowFn::lead},                 {"first_value", WindowFn::first_value},
    {"last_value", WindowFn::last_value},     {"nth_value", WindowFn::nth_value},
    {"delta", WindowFn::delta},               {"cumsum", WindowFn::cumsum},
    {"cumprod", WindowFn::cumprod},           {"cumcount", WindowFn::cumcount},
    {"moving_sum", WindowFn::moving_sum},     {"moving_avg", WindowFn::moving_avg},
    {"moving_min", WindowFn::moving_min},     {"moving_max", WindowFn::moving_max},
    {"moving_stddev", WindowFn::moving_stddev}, {"ratio_to_report", WindowFn::ratio_to_report},
    {"change_detect", WindowFn::change_detect}, {"streak", WindowFn::streak},
    {"sessionize", WindowFn::sessionize},     {"interpolate", WindowFn::interpolate},
}};

// Positions are std::size_t inside a partition; offsets and sizes are any i64. Widening to
// 128 bits keeps every sum and product of the two exact.
using Wide = __int128;

// The value of `field` in every row (nullptr where the row lacks it).
std::vector<const Value*> window_field_values(const std::vector<plan::Row>& rows, PreparedWindow& w) {
  // The pointers lead into the rows themselves, so they must be used up before any row is changed.
  std::vector<const Value*> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = w.slot.find(rows[i], w.def->field);
  return out;
}

std::vector<std::optional<double>> window_numbers(const std::vector<const Value*>& values) {
  std::vector<std::optional<double>> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = value_to_f64(values[i]);
  return out;
}

// The text of each present value, read once for the neighbour comparisons.
std::vector<std::optional<std::string>> window_texts(const std::vector<const Value*>& values) {
  std::vector<std::optional<std::string>> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // An absent field stays without text, so it differs from a present value whose text is empty,
    // while two absent neighbours compare equal.
    if (values[i]) out[i] = plan::value_to_text(*values[i]);
  }
  return out;
}

Value optional_float(const std::optional<double>& d) { return d ? Value::floating(*d) : Value::null(); }

// The value at position `at` (any 128-bit number), or the default when it lies outside the
// partition or that row lacks the field. A Null found there stays Null.
Value window_value_at(const std::vector<const Value*>& values, Wide at, const Value& fallback) {
  if (at < 0 || at >= static_cast<Wide>(values.size())) return fallback;
  const Value* v = values[static_cast<std::size_t>(at)];
  return v ? *v : fallback;
}

Value window_first_present(const std::vector<const Value*>& values, bool from_end) {
  const std::size_t n = values.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Value* v = values[from_end ? n - 1 - k : k];
    if (v && !v->is_null()) return *v;
  }
  return Value::null();
}

// The numbers of the frame of row i: the row and up to size - 1 rows before it.
void window_frame_numbers(const std::vector<std::optional<double>>& numbers, std::size_t i, std::int64_t size,
                          std::vector<double>& frame) {
  frame.clear();
  // Clips the frame at the partition start without computing i - size, which could wrap below
  // zero. With size 3, row 1 reaches back 1 (rows 0 to 1) and row 5 reaches back 2 (rows 3 to 5).
  // Relies on size being at least 1, which prepare_window_functions ensures.
  const std::size_t reach = static_cast<std::uint64_t>(size) - 1 > i ? i : static_cast<std::size_t>(size - 1);
  for (std::size_t j = i - reach; j <= i; ++j) {
    // Rows without a number still take up a place in the frame; no earlier row is pulled in to
    // replace them.
    if (numbers[j]) frame.push_back(*numbers[j]);
  }
}

Value window_moving(WindowFn fn, std::span<const double> frame) {
  // Without this, a frame with no numbers would give a sum of 0 and a minimum of +infinity.
  if (frame.empty()) return Value::null();
  switch (fn) {
    case WindowFn::moving_sum: return Value::floating(frame_sum(frame));
    case WindowFn::moving_avg: return optional_float(frame_mean(frame));
    case WindowFn::moving_min: return Value::floating(frame_min(frame));
    case WindowFn::moving_max: return Value::floating(frame_max(frame));
    // Stands for moving_stddev, the one other function window_column passes in; a single number
    // gives Null.
    default: return optional_float(frame_sample_stddev(frame));
  }
}

std::vector<Value> window_interpolate(const std::vector<std::optional<double>>& numbers) {
  const std::size_t n = numbers.size();
  std::vector<Value> out(n);
  // Nearest later row with a number, per row (n for none).
  std::vector<std::size_t> next(n, n);
  // Filled from the back so that each row can reuse the answer of the row after it. For none, 10,
  // none, none, 40 this gives 1, 1, 4, 4, 4.
  for (std::size_t k = n; k-- > 0;) next[k] = numbers[k] ? k : (k + 1 < n ? next[k + 1] : n);
  std::size_t prev = n;  // nearest earlier row with a number; n for none
  for (std::size_t i = 0; i < n; ++i) {
    if (numbers[i]) {
      out[i] = Value::floating(*numbers[i]);
      prev = i;
      continue;
    }
    const std::size_t q = next[i];
    if (prev != n && q != n) {
      const double p_num = *numbers[prev], q_num = *numbers[q];
      // Weighted by row position, not by any time or order field. With 10 at row 1 and 40 at row
      // 4, row 2 has share 1/3 and gets 20, row 3 has 2/3 and gets 30.
      const double share = static_cast<double>(i - prev) / static_cast<double>(q - prev);
      out[i] = Value::floating(p_num + share * (q_num - p_num));
    } else if (q != n) {
      // Nothing is extrapolated: rows before the first number take that number, and rows after the
      // last number repeat the last.
      out[i] = Value::floating(*numbers[q]);
    } else if (prev != n) {
      out[i] = Value::floating(*numbers[prev]);
    }
  }
  return out;
}

// One function's value for every row, or the error that stops the call.
Result<std::vector<Value>> window_column(const std::vector<plan::Row>& rows, PreparedWindow& w,
                                         const expr::Variables& variables) {
  const std::size_t n = rows.size();
  std::vector<Value> out(n);
  switch (w.fn) {
    case WindowFn::unknown:
      return make_error(fmt::format("window: unknown function '{}'", w.def->fn));
    case WindowFn::row_number:
      for (std::size_t i = 0; i < n; ++i) out[i] = Value::integer(static_cast<std::int64_t>(i + 1));
      return out;
    case WindowFn::rank:
    case WindowFn::dense_rank:
    case WindowFn::change_detect: {
      // Ranks follow changes in the text of `field`, not the sort keys, so equal values share a
      // rank only when they are adjacent. For a, a, b rank gives 1, 1, 3, dense_rank 1, 1, 2 and
      // change_detect false, false, true.
      const auto texts = window_texts(window_field_values(rows, w));
      std::int64_t rank = 1;
      for (std::size_t i = 0; i < n; ++i) {
        const bool changed = i > 0 && texts[i] != texts[i - 1];
        if (w.fn == WindowFn::change_detect) {
          out[i] = Value::boolean(changed);
          continue;
        }
        if (changed) rank = w.fn == WindowFn::rank ? static_cast<std::int64_t>(i + 1) : rank + 1;
        out[i] = Value::integer(rank);
      }
      return out;
    }
    case WindowFn::percent_rank:
      for (std::size_t i = 0; i < n; ++i) {
        // Based on position alone, so rows with equal values get different results; five rows give
        // 0, 0.25, 0.5, 0.75, 1. A single row would otherwise divide 0 by 0.
        out[i] = Value::floating(n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1));
      }
      return out;
    case WindowFn::cume_dist:
      for (std::size_t i = 0; i < n; ++i) out[i] = Value::floating(static_cast<double>(i + 1) / static_cast<double>(n));
      return out;
    case WindowFn::ntile:
      // i < n rows, so the bucket never exceeds the size and fits back in 64 bits.
      for (std::size_t i = 0; i < n; ++i) {
        // The division rounds down, so larger buckets are not gathered at the front: 10 rows in 4
        // buckets give sizes 3, 2, 3, 2. With more buckets than rows some numbers are skipped: 2
        // rows in 5 give 1 and 3.
        const Wide bucket = static_cast<Wide>(i) * w.size / static_cast<Wide>(n) + 1;
        out[i] = Value::integer(static_cast<std::int64_t>(bucket));
      }
      return out;
    case WindowFn::topn_flag:
      for (std::size_t i = 0; i < n; ++i) out[i] = Value::boolean(static_cast<Wide>(i) < w.size);
      return out;
    case WindowFn::lag:
    case WindowFn::lead: {
      const auto values = window_field_values(rows, w);
      // Widened before the negation, because the lowest 64-bit offset has no positive counterpart
      // in 64 bits. A negative offset turns lag into a look ahead and lead into a look back.
      const Wide step = w.fn == WindowFn::lag ? -static_cast<Wide>(w.offset) : static_cast<Wide>(w.offset);
      for (std::size_t i = 0; i < n; ++i) out[i] = window_value_at(values, static_cast<Wide>(i) + step, w.default_value);
      return out;
    }
    case WindowFn::first_value:
    case WindowFn::last_value: {
      const Value v = window_first_present(window_field_values(rows, w), w.fn == WindowFn::last_value);
      for (std::size_t i = 0; i < n; ++i) out[i] = v;
      return out;
    }
    case WindowFn::nth_value: {
      Value v;
      // Positions count from 1 and size is at least 1, so size - 1 is a valid index once this
      // check has passed.
      if (static_cast<Wide>(w.size) <= static_cast<Wide>(n)) {
        const std::size_t at = static_cast<std::size_t>(w.size - 1);
        if (const Value* found = w.slot.find(rows[at], w.def->field)) v = *found;
      }
      for (std::size_t i = 0; i < n; ++i) out[i] = v;
      return out;
    }
    case WindowFn::delta: {
      const auto numbers = window_numbers(window_field_values(rows, w));
      for (std::size_t i = 1; i < n; ++i) {
        // A gap is not bridged: for 5, none, 9 neither the second nor the third row gets a
        // difference.
        if (numbers[i] && numbers[i - 1]) out[i] = Value::floating(*numbers[i] - *numbers[i - 1]);
      }
      return out;
    }
    case WindowFn::cumsum:
    case WindowFn::cumprod: {
      const auto numbers = window_numbers(window_field_values(rows, w));
      double running = w.fn == WindowFn::cumsum ? 0.0 : 1.0;
      for (std::size_t i = 0; i < n; ++i) {
        // A row without a number repeats the running result, so rows before the first number show
        // 0 for cumsum and 1 for cumprod.
        if (numbers[i]) running = w.fn == WindowFn::cumsum ? running + *numbers[i] : running * *numbers[i];
        out[i] = Value::floating(running);
      }
      return out;
    }
    case WindowFn::cumcount: {
      const auto values = window_field_values(rows, w);
      std::int64_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Counts values of any kind, not just those that read as numbers.
        if (values[i] && !values[i]->is_null()) ++count;
        out[i] = Value::integer(count);
      }
      return out;
    }
    case WindowFn::moving_sum:
    case WindowFn::moving_avg:
    case WindowFn::moving_min:
    case WindowFn::moving_max:
    case WindowFn::moving_stddev: {
      const auto numbers = window_numbers(window_field_values(rows, w));
      std::vector<double> frame;
      for (std::size_t i = 0; i < n; ++i) {
        // The frame is rebuilt for each row, so the work grows with rows times size; the shared
        // vector merely saves allocations.
        window_frame_numbers(numbers, i, w.size, frame);
        out[i] = window_moving(w.fn, frame);
      }
      return out;
    }
    case WindowFn::ratio_to_report: {
      const auto numbers = window_numbers(window_field_values(rows, w));
      double total = 0.0;
      for (const auto& x : numbers) {
        if (x) total += *x;
      }
      // Values that cancel out, such as 5 and -5, leave the column without ratios. A NaN total
      // passes this check and makes every ratio NaN.
      if (total == 0.0) return out;  // NaN is not 0
      for (std::size_t i = 0; i < n; ++i) {
        if (numbers[i]) out[i] = Value::floating(*numbers[i] / total);
      }
      return out;
    }
    case WindowFn::streak: {
      if (!w.condition) {
        return make_error(std::string("window: the streak function requires a condition (field 'Streak condition')"));
      }
      std::int64_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        expr::EvalContext ctx(&variables);
        ctx.add_input(expr::kRowInput, rows[i]);
        // Any row that fails the condition resets the count: true, true, false, true gives 1, 2,
        // 0, 1.
        count = engine::eval_condition(*w.condition, ctx) ? count + 1 : 0;
        out[i] = Value::integer(count);
      }
      return out;
    }
    case WindowFn::sessionize: {
      const auto values = window_field_values(rows, w);
      // A new session needs a difference above the gap, not equal to it: with gap 1800, times 0,
      // 1800, 3601 give S1, S1, S2. Going back in time never starts one unless the gap is
      // negative.
      std::uint64_t session = 1;
      std::optional<std::int64_t> before;
      for (std::size_t i = 0; i < n; ++i) {
        const std::optional<std::int64_t> now = value_to_epoch_seconds(values[i]);
        // Exact in 128 bits: a difference beyond 64 bits still compares right against the gap.
        if (i > 0 && now && before && static_cast<Wide>(*now) - *before > w.gap) ++session;
        out[i] = Value::string(fmt::format("S{}", session));
        // Also stored when the row has no readable time, so the row after it has nothing to
        // compare with and stays in the same session however late it is.
        before = now;
      }
      return out;
    }
    case WindowFn::interpolate:
      return window_interpolate(window_numbers(window_field_values(rows, w)));
  }
  return out;
}

}  // namespace

WindowFn window_fn_from_name(std::string_view name) {
  for (const auto& [text, fn] : kWindowFnNames) {
    if (text == name) return fn;
  }
  return WindowFn::unknown;
}

std::vector<PreparedWindow> prepare_window_functions(std::span<const WindowDef> defs) {
  std::vector<PreparedWindow> out;
  out.reserve(defs.size());
  for (const WindowDef& def : defs) {
    PreparedWindow& w = out.emplace_back();
    w.def = &def;
    w.fn = window_fn_from_name(def.fn);
    w.offset = def.offset.value_or(1);
    // Anything below 2 becomes 1, so size is never zero or negative; the frame reach, the
    // nth_value index and the ntile buckets depend on that.
    w.size = !def.n ? 3 : (*def.n < 2 ? 1 : *def.n);
    // The same setting n serves as the gap in seconds, but is taken as it stands, without the
    // lower limit applied to size.
    w.gap = def.n.value_or(1800);
    if (def.null_default) w.default_value = plan::value_from_json(*def.null_default);
    if (def.expr) w.condition = expr::compile_expr(*def.expr);
  }
  return out;
}

Result<void> compute_window_functions(std::vector<plan::Row>& rows, std::vector<PreparedWindow>& windows,
                                      const expr::Variables& variables) {
  std::vector<std::vector<Value>> columns;
  columns.reserve(windows.size());
  for (PreparedWindow& w : windows) {
    auto column = window_column(rows, w, variables);
    // Leaves before the write loop below, so a failure in a later function also discards the
    // columns already finished.
    if (!column) return std::move(column).take_error();
    columns.push_back(std::move(*column));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < windows.size(); ++k) {
      // Written in list order, so when two functions name the same output field the later one
      // wins. An output field may also replace an input field, as all the columns are already
      // computed.
      plan::put_row_field(rows[i], windows[k].def->output_field, std::move(columns[k][i]));
    }
  }
  return {};
}

std::optional<double> value_to_f64(const plan::Value* v) {
  if (!v) return std::nullopt;
  return plan::numeric_reading(*v);
}

bool same_value_text(const plan::Value* a, const plan::Value* b) {
  if (!a || !b) return !a && !b;
  return plan::value_to_text(*a) == plan::value_to_text(*b);
}

std::optional<std::int64_t> value_to_epoch_seconds(const plan::Value* v) {
  if (!v) return std::nullopt;
  // Checked before the text reading, so an integer is never parsed as a date.
  if (v->kind() == plan::ValueKind::Int) return v->as_int();
  const std::string* text = v->text_payload();
  if (!text) return std::nullopt;
  auto t = datetime::parse_datetime_text(*text);
  if (!t) return std::nullopt;
  return t->epoch_seconds();
}

double frame_sum(std::span<const double> numbers) {
  double sum = 0.0;
  for (double x : numbers) sum += x;
  return sum;
}

std::optional<double> frame_mean(std::span<const double> numbers) {
  if (numbers.empty()) return std::nullopt;
  return frame_sum(numbers) / static_cast<double>(numbers.size());
}

double frame_min(std::span<const double> numbers) {
  double best = std::numeric_limits<double>::infinity();
  for (double x : numbers) {
    if (x < best) best = x;
  }
  return best;
}

double frame_max(std::span<const double> numbers) {
  double best = -std::numeric_limits<double>::infinity();
  for (double x : numbers) {
    if (x > best) best = x;
  }
  return best;
}

std::optional<double> frame_sample_stddev(std::span<const double> numbers) {
  // Protects the division by k - 1 below. For 2, 4, 6 the mean is 4, the squares add up to 8, and
  // the root of 8 / 2 is 2.
  if (numbers.size() < 2) return std::nullopt;
  const double k = static_cast<double>(numbers.size());
  const double mean = frame_sum(numbers) / k;
  double squares = 0.0;
  for (double x : numbers) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / (k - 1));
}

}  // namespace velmora::nodes::window
