#pragma once
// Small operations that node bodies share: reading an expression result as a condition, the
// short-slice step of the stable row sort, cutting a text at a byte count, the API root of
// the repository source, and the clock readings of NodeCompleted and NodeProgress.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "monitor/node_events.h"
#include "plan/row.h"
#include "plan/sort_keys.h"
#include "plan/value.h"

namespace velmora::engine {

using NodeClock = std::chrono::steady_clock;

// The truth (expr::value_is_truthy) of the expression evaluated against the context.
bool eval_condition(const expr::CompiledExpr& condition, const expr::EvalContext& ctx);

// Stable insertion sort by the keys (row_less_by_sort_keys). Meant for slices of 2 to 20
// rows; longer ones go through stable_merge_sort with the same test.
void insertion_sort_rows(std::span<plan::Row> rows, std::span<const plan::SortKey> keys);

// The first n bytes of the text. n beyond the end or inside a UTF-8 character is a fault of
// the caller and throws std::logic_error.
std::string_view take_str_prefix(std::string_view text, std::size_t n);

inline constexpr std::string_view kDefaultGithubApiRoot = "https://api.github.com";
// Trimmed; blank gives the public API root; otherwise every trailing "/" removed (a text of
// slashes only becomes empty).
std::string normalize_github_base_url(std::string_view setting);

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(NodeClock::time_point start);
// Rows per second since `start`, the elapsed time counted as at least 1 ms.
double rows_per_second(std::uint64_t rows, NodeClock::time_point start);

// Both bridge bodies report progress every 500 rows in, with rows in per second since the
// start.
inline constexpr std::uint64_t kBridgeProgressEvery = 500;
void report_bridge_progress(const monitor::NodeEventSource& source, std::uint64_t rows_in, std::uint64_t rows_out,
                            NodeClock::time_point start);

// Progress of the bodies that report per row: a NodeProgress when the rows in reach a
// multiple of 1000, or when 500 ms have passed since the last one.
class RowProgressThrottle {
 public:
  explicit RowProgressThrottle(NodeClock::time_point start) : start_(start), last_(start) {}
  // The 500 ms counted from `since` rather than from the start.
  RowProgressThrottle(NodeClock::time_point start, NodeClock::time_point since) : start_(start), last_(since) {}
  void after_row(const monitor::NodeEventSource& source, std::uint64_t rows_in, std::uint64_t rows_out,
                 std::uint64_t rows_rejected) {
    emit_if_due(source, rows_in, rows_in, rows_out, rows_rejected);
  }
  // For the bodies that gather their whole input first: the multiple of 1000 and the
  // throughput are taken on the rows out.
  void after_row_out(const monitor::NodeEventSource& source, std::uint64_t rows_in, std::uint64_t rows_out,
                     std::uint64_t rows_rejected) {
    emit_if_due(source, rows_out, rows_in, rows_out, rows_rejected);
  }

 private:
  void emit_if_due(const monitor::NodeEventSource& source, std::uint64_t counted, std::uint64_t rows_in,
                   std::uint64_t rows_out, std::uint64_t rows_rejected) {
    const auto now = NodeClock::now();
    if (counted % 1000 != 0 && now - last_ < std::chrono::milliseconds(500)) return;
    monitor::emit_node_progress(source, rows_in, rows_out, rows_rejected, rows_per_second(counted, start_));
    last_ = now;
  }

  NodeClock::time_point start_;
  NodeClock::time_point last_;
};

}  // namespace velmora::engine
