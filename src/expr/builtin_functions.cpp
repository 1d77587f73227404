/*
 * Dispatches a call by its lower-cased name to the first library that knows it, and caps text
 * results relative to the longest text argument.
 */
#include "expr/builtin_functions.h"

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/text.h"
#include "expr/extended_functions.h"
#include "expr/result_cap.h"
#include "expr/sequence_hook.h"

namespace velmora::expr {

namespace {

// Any non-ASCII byte counts as needing the full conversion, since it may belong to an upper-case
// letter.
bool needs_lower_casing(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

}  // namespace

void report_unknown_function(std::string_view lower_name) {
  diag::stderr_line(fmt::format("[engine/expr] function '{}' not implemented", lower_name));
}

plan::Value call_builtin_with_args(std::string_view name, CallArgs args) {
  std::string lowered;
  if (needs_lower_casing(name)) {
    // name becomes a view of lowered, which is declared outside the block so that it lives until
    // the return.
    lowered = text::to_lower(name);
    name = lowered;
  }
  if (is_sequence_function(name)) {
    // The counters' hook takes a list of its own; these calls are few.
    std::vector<plan::Value> copied(args.begin(), args.end());
    return std::move(*call_sequence_function(name, copied));
  }
  // Measured before the call, because a function may move its arguments out.
  const std::size_t longest = longest_text(args);
  if (auto v = call_extended_function(name, args)) return cap_text_result(std::move(*v), longest);
  if (CoreFunction fn = find_core_function(name)) return cap_text_result(fn(args), longest);
  report_unknown_function(name);
  return plan::Value();
}

plan::Value call_builtin_function(std::string_view name, std::vector<plan::Value> args) {
  // Holds pointers into args, so args must stay unchanged until the call returns.
  OwnedCallArgs owned(args);
  return call_builtin_with_args(name, owned.args());
}

}  // namespace velmora::expr
