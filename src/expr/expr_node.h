#pragma once
// The expression tree as the plan stores it: twelve kinds of node, each owning its children.
// Reading it (expr_node_reader.h) checks shapes and types only; names of functions, fields,
// inputs and cast types are accepted as any text and decided when the tree is compiled or
// evaluated.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "expr/box.h"

namespace velmora::expr {

// Two-operand operators, in their plan numbering.
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Lte, Gt, Gte, And, Or, Concat, Coalesce };
inline constexpr int kBinaryOpCount = 15;
enum class UnaryOp : std::uint8_t { Not, Neg };

// PascalCase name of an operator ("Add", "Gte", "Not").
std::string_view binary_op_name(BinaryOp op);
std::string_view unary_op_name(UnaryOp op);

// The constant of a Literal: null, boolean, 64-bit integer, float or text.
using LiteralValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct ExprNode;

struct LiteralNode {
  LiteralValue value;
};
struct FieldRefNode {
  std::string input;
  std::string field;
};
struct DirectFieldRefNode {
  std::string field;
};
struct BinaryOpNode {
  BinaryOp op;
  Box<ExprNode> left;
  Box<ExprNode> right;
};
struct UnaryOpNode {
  UnaryOp op;
  Box<ExprNode> expr;
};
struct FunctionCallNode {
  std::string name;
  std::vector<ExprNode> args;
};
struct CaseBranch {
  Box<ExprNode> condition;
  Box<ExprNode> value;
};
struct CaseWhenNode {
  std::vector<CaseBranch> branches;
  std::optional<Box<ExprNode>> default_value;
};
struct CastNode {
  Box<ExprNode> expr;
  std::string target_type;
};
struct FieldAccessNode {
  Box<ExprNode> expr;
  std::string field;
};
struct IsNullNode {
  Box<ExprNode> expr;
};
struct IsNotNullNode {
  Box<ExprNode> expr;
};
struct CoalesceNode {
  std::vector<ExprNode> args;
};

template <class T, class V>
struct IsKindOf;
template <class T, class... Kinds>
struct IsKindOf<T, std::variant<Kinds...>> : std::bool_constant<(std::is_same_v<T, Kinds> || ...)> {};

// A tree node that is exactly one of the kinds of V, built implicitly from any of them.
template <class V>
struct TaggedNode {
  V node;

  template <class T>
    requires IsKindOf<std::remove_cvref_t<T>, V>::value
  TaggedNode(T&& n) : node(std::forward<T>(n)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
};

// The variant index is the kind number of the plan format (Literal = 0 ... Coalesce = 11).
struct ExprNode : TaggedNode<std::variant<LiteralNode, FieldRefNode, DirectFieldRefNode, BinaryOpNode, UnaryOpNode,
                                          FunctionCallNode, CaseWhenNode, CastNode, FieldAccessNode, IsNullNode,
                                          IsNotNullNode, CoalesceNode>> {
  using TaggedNode::TaggedNode;
};

}  // namespace velmora::expr
