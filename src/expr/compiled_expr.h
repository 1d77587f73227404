#pragma once
// An expression lowered once per node run for evaluation on every row: constants folded,
// And/Or made short-circuit, the special forms (var, lambda_arg, lambda functions, decode_map
// with a literal list) taken apart and function names lower-cased and resolved. Nothing in
// it refers back to the ExprNode tree it came from.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "expr/box.h"
#include "expr/builtin_functions.h"
#include "expr/eval_context.h"
#include "expr/expr_node.h"
#include "plan/name_map.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::expr {

// The position cache of a field reference: the only part of a compiled expression written
// during evaluation, shared safely by concurrent evaluations (see plan::FieldSlot).
using PositionHint = plan::FieldSlot;

struct CompiledExpr;
using CompiledBox = Box<CompiledExpr>;

struct ConstExpr {
  plan::Value value;
};
struct FieldRefExpr {
  std::string input;
  std::string field;
  PositionHint hint;
  InputSlot input_slot;
};
struct DirectFieldRefExpr {
  std::string field;
  PositionHint hint;
};
struct BinaryExpr {  // never And or Or
  BinaryOp op;
  CompiledBox left;
  CompiledBox right;
};
struct AndExpr {
  CompiledBox left;
  CompiledBox right;
};
struct OrExpr {
  CompiledBox left;
  CompiledBox right;
};
struct NotExpr {
  CompiledBox operand;
};
struct NegExpr {
  CompiledBox operand;
};
struct VarConstExpr {
  std::string name;
};
struct VarDynamicExpr {
  CompiledBox name;
};
struct VarAllExpr {};
struct CallExpr {
  std::string name;           // lower case
  CoreFunction core;          // resolved when the name is a core function, else null
  std::vector<CompiledExpr> args;
};
struct LambdaCallExpr {
  std::string name;  // all, any, count, filter, map or sum
  CompiledBox list;
  std::string parameter;
  CompiledBox body;
};
struct DecodeMapExpr {
  CompiledBox subject;
  plan::NameMap<plan::Value> table;
  std::optional<CompiledBox> default_value;
};
struct CompiledBranch;
struct CaseWhenExpr {
  std::vector<CompiledBranch> branches;
  std::optional<CompiledBox> default_value;
};
struct CastExpr {
  CompiledBox operand;
  std::string target_type;
};
struct FieldAccessExpr {
  CompiledBox operand;
  std::string member;
  // Where the member sat in the last record kept as its text.
  mutable json::PlainCompactHint hint;
};
struct IsNullExpr {
  CompiledBox operand;
};
struct IsNotNullExpr {
  CompiledBox operand;
};
struct CoalesceExpr {
  std::vector<CompiledExpr> args;
};

struct CompiledExpr
    : TaggedNode<std::variant<ConstExpr, FieldRefExpr, DirectFieldRefExpr, BinaryExpr, AndExpr, OrExpr, NotExpr,
                              NegExpr, VarConstExpr, VarDynamicExpr, VarAllExpr, CallExpr, LambdaCallExpr,
                              DecodeMapExpr, CaseWhenExpr, CastExpr, FieldAccessExpr, IsNullExpr, IsNotNullExpr,
                              CoalesceExpr>> {
  using TaggedNode::TaggedNode;
};

struct CompiledBranch {
  CompiledExpr condition;
  CompiledExpr value;
};

// Lowers a tree. Never fails: unknown function names, argument counts and cast types are
// decided when the expression runs.
CompiledExpr compile_expr(const ExprNode& node);

// "all", "any", "count", "filter", "map", "sum", compared byte for byte.
bool is_lambda_function(std::string_view name);

// lambda("p", body): the parameter name and the (uncompiled) body; none for any other shape.
struct LambdaParts {
  std::string_view parameter;
  const ExprNode* body;
};
std::optional<LambdaParts> extract_lambda(const ExprNode& node);

// The table of decode_map from list(k1, v1, k2, v2, ...) of literals: keys by their text, the
// first pair of a key wins. None when the node is not such a list.
std::optional<plan::NameMap<plan::Value>> build_decode_map_table(const ExprNode& node);

// The Value of a plan literal.
plan::Value literal_value(const LiteralValue& literal);

}  // namespace velmora::expr
