#pragma once
// The one bound on what a function or operator may build: texts and lists larger than
// kMaxResultBytes are refused (the result is Null) rather than built, whatever the inputs. A
// separator or width taken from row data, or a value doubled in a script loop, would
// otherwise grow until memory runs out. Builders check before or while they build; calls and
// text operators also check what they return.
#include <cstddef>
#include <span>

#include "base/json.h"
#include "expr/call_args.h"
#include "plan/value.h"

namespace velmora::expr {

inline constexpr std::size_t kMaxResultBytes = std::size_t{64} << 20;

// Whether `base` bytes plus `count` pieces of `unit` bytes stay within the cap (no overflow).
bool result_fits(std::size_t base, std::size_t count = 0, std::size_t unit = 1);

// Roughly what a document takes in memory: 16 bytes a value, plus its texts and member keys.
// Counting stops once past the cap, so the cost is bounded by the cap too.
std::size_t document_size(const json::Json& doc);
// Whether a document built from `base` bytes of others plus this one stays within the cap.
bool document_fits(const json::Json& doc, std::size_t base = 0);

// The longest text among the arguments of a call, taken before the call.
std::size_t longest_text(std::span<const plan::Value> args);
std::size_t longest_text(const CallArgs& args);
// The call's result, or Null for a String longer than the cap that is longer than every
// argument's text too: a text passed through unchanged is not built by the call.
plan::Value cap_text_result(plan::Value result, std::size_t longest_argument);
// Whether cap_text_result would refuse the result.
bool text_result_over_cap(const plan::Value& result, std::size_t longest_argument);

}  // namespace velmora::expr
