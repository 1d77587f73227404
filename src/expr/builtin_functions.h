#pragma once
// Every function call of the expression language ends here: the lane's named counters first,
// then the extended library, then the core library; an unknown name is reported on standard
// error and gives Null. Calls never fail.
#include <string_view>
#include <vector>

#include "expr/call_args.h"
#include "plan/value.h"

namespace velmora::expr {

// One function of the core library.
using CoreFunction = plan::Value (*)(CallArgs& args);

// The core function of a lower-case name, or null. Core names are handled by no other table,
// so a compiled call may go straight to it.
CoreFunction find_core_function(std::string_view lower_name);

// name in any letter case (full Unicode lower-casing, copied only when needed).
plan::Value call_builtin_function(std::string_view name, std::vector<plan::Value> args);
// The same with borrowed arguments.
plan::Value call_builtin_with_args(std::string_view name, CallArgs args);

// The per-call report of a name nobody knows: "[engine/expr] function '{}' not implemented".
void report_unknown_function(std::string_view lower_name);

}  // namespace velmora::expr
