#pragma once
// Whether a compiled expression reads nothing but its row and the variables fixed for the
// run, and leaves no trace: such an expression gives the same value whichever thread
// evaluates it and in whatever order the rows come, so batches of rows may be evaluated at
// once. Calls of the lane's counters, of the clock and of names nobody knows (each call
// reports itself on standard error) are not.
#include <span>

#include "expr/compiled_expr.h"

namespace velmora::expr {

bool is_row_local(const CompiledExpr& expr);
bool all_row_local(std::span<const CompiledExpr> exprs);

}  // namespace velmora::expr
