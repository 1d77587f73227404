/*
 * Stateless helpers turn expression results, row slices, setting text and clock readings into
 * plain values for node bodies. They work independently, except that bridge progress takes its
 * rate from rows_per_second. Elapsed times come from the steady NodeClock, so a change of the wall
 * clock does not disturb them.
 */
#include "engine/node_helpers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/text.h"
#include "expr/evaluator.h"
#include "expr/operators.h"

namespace velmora::engine {

bool eval_condition(const expr::CompiledExpr& condition, const expr::EvalContext& ctx) {
  expr::EvalResult result = expr::eval_compiled_expr(condition, ctx);
  return expr::value_is_truthy(result.get());
}

void insertion_sort_rows(std::span<plan::Row> rows, std::span<const plan::SortKey> keys) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The test is strict, so rows with equal keys never pass each other and the sort stays stable.
    if (!plan::row_less_by_sort_keys(keys, rows[i], rows[i - 1])) continue;
    plan::Row taken = std::move(rows[i]);
    rows[i] = std::move(rows[i - 1]);
    std::size_t gap = i - 1;
    // Keys 2, 5, 3: the 3 is taken out, 5 moves right, and the gap stops at index 1 because 3 is
    // not less than 2.
    while (gap > 0 && plan::row_less_by_sort_keys(keys, taken, rows[gap - 1])) {
      rows[gap] = std::move(rows[gap - 1]);
      --gap;
    }
    rows[gap] = std::move(taken);
  }
}

std::string_view take_str_prefix(std::string_view text, std::size_t n) {
  if (n > text.size()) throw std::logic_error("take_str_prefix: cut beyond the end of the text");
  // At n equal to the size there is no byte to test. Cutting the two-byte C3 A9 at 1 finds A9, a
  // continuation byte, and throws.
  if (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
    throw std::logic_error("take_str_prefix: cut inside a UTF-8 character");
  }
  return text.substr(0, n);
}

std::string normalize_github_base_url(std::string_view setting) {
  std::string_view s = text::trim(setting);
  if (s.empty()) return std::string(kDefaultGithubApiRoot);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::uint64_t elapsed_ms_since(NodeClock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

double rows_per_second(std::uint64_t rows, NodeClock::time_point start) {
  double seconds = std::chrono::duration<double>(NodeClock::now() - start).count();
  return static_cast<double>(rows) / std::max(seconds, 0.001);
}

void report_bridge_progress(const monitor::NodeEventSource& source, std::uint64_t rows_in, std::uint64_t rows_out,
                            NodeClock::time_point start) {
  // Zero is a multiple too, so a call with no rows in also reports.
  if (rows_in % kBridgeProgressEvery != 0) return;
  monitor::emit_node_progress(source, rows_in, rows_out, 0, rows_per_second(rows_in, start));
}

}  // namespace velmora::engine
