#pragma once
// The extended function library (dates and times, text and patterns, encodings and hashes,
// numbers, lists and JSON). call_builtin_function offers it every call after the named
// counters and before the core library; the three name tables are disjoint.
#include <optional>
#include <string_view>
#include <vector>

#include "expr/call_args.h"
#include "plan/value.h"

namespace velmora::expr {

// lower_name is already in lower case. nullopt when the name is not one of the extended
// library's.
std::optional<plan::Value> call_extended_function(std::string_view lower_name, CallArgs args);
// The same with arguments the caller holds in a list.
std::optional<plan::Value> call_extended_function(std::string_view lower_name, std::vector<plan::Value>& args);

}  // namespace velmora::expr
