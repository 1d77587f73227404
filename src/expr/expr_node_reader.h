#pragma once
// Reading expression trees from plan JSON: an object tagged by "kind" (members in any order,
// unknown members ignored, types strict) or an array [kind, members in declared order].
// The first failure ends the reading and is the one message; no position is reported.
#include "base/result.h"
#include "expr/expr_node.h"
#include "base/json.h"

namespace velmora::expr {

// An expression read directly from a node setting: the kind must be named.
Result<ExprNode> parse_expr_node(const json::Json& value);
// An expression that is a member of another expression or of a statement: the kind may also
// be given by its number (0 to 11).
Result<ExprNode> parse_nested_expr_node(const json::Json& value);

}  // namespace velmora::expr
