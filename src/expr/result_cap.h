#pragma once
// The one bound on what a function or operator may build: texts and lists larger than
// kMaxResultBytes are refused (the result is Null) rather than built, whatever the inputs. A
// separator or width taken from row data, or a value doubled in a script loop, would
// otherwise grow until memory runs out. Builders check before or while they build; calls and
// text operators also check what they return. Lists and maps are measured by their weight
// (plan::value_weight), which they carry, so a list built from lists is checked before it is
// copied. Every refusal is noted on the thread that made it: a script statement whose
// expression made one fails instead of going on with Null.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "expr/call_args.h"
#include "plan/value.h"

namespace velmora::expr {

inline constexpr std::size_t kMaxResultBytes = std::size_t{64} << 20;
// Lists are not built deeper than this: the recursive copy and write of a document would
// exhaust the stack.
inline constexpr std::uint32_t kMaxBuiltDepth = 512;

// Whether `base` bytes plus `count` pieces of `unit` bytes stay within the cap (no overflow).
// False is a refusal, and noted.
bool result_fits(std::size_t base, std::size_t count = 0, std::size_t unit = 1);

// Adds the weight of one element to that of the list being built from it (its depth one level
// below the list's); false, with nothing added, when the list would pass the cap (a refusal,
// noted) or nest deeper than kMaxBuiltDepth.
bool add_element_weight(plan::ValueWeight& list, const plan::ValueWeight& element);

// The number of refusals this thread has made: an evaluation that changes it made one.
std::uint64_t cap_refusal_count();

// The longest text among the arguments of a call, taken before the call.
std::size_t longest_text(std::span<const plan::Value> args);
std::size_t longest_text(const CallArgs& args);
// The call's result, or Null for a String longer than the cap that is longer than every
// argument's text too: a text passed through unchanged is not built by the call.
plan::Value cap_text_result(plan::Value result, std::size_t longest_argument);
// Whether cap_text_result would refuse the result (a refusal, noted).
bool text_result_over_cap(const plan::Value& result, std::size_t longest_argument);

// The text form (value_to_text) and the JSON text (append_value_json) of a value, written no
// further than the cap: none, a refusal noted, when the text of a list or map would pass it or
// a text would grow past it. A text already held is kept whatever its length.
std::optional<std::string> text_within_cap(const plan::Value& v);
std::optional<std::string> json_text_within_cap(const plan::Value& v);

}  // namespace velmora::expr
