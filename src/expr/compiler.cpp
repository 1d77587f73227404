/*
 * Turns an expression tree into its compiled form, working from the leaves up. compile_expr
 * dispatches on the node type and the helpers call it again for their children, so an operator
 * sees operands that are already folded. Binary, unary and cast nodes over constants are computed
 * on the spot with the evaluation operators; ordinary calls, cases and null tests are kept even
 * when their operands are constant. Calls are checked for special forms first, and whatever fits
 * none becomes an ordinary call.
 */
#include <cmath>

#include "base/numbers.h"
#include "base/text.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/operators.h"

namespace velmora::expr {

using plan::Value;
using plan::ValueKind;

namespace {

constexpr std::string_view kLambdaFunctions[] = {"all", "any", "count", "filter", "map", "sum"};

// The result points into e, so it must be read before e is moved into a box.
const Value* const_value(const CompiledExpr& e) {
  const auto* c = e.as<ConstExpr>();
  return c ? &c->value : nullptr;
}

CompiledBox box(CompiledExpr e) { return CompiledBox(std::move(e)); }

CompiledExpr compile_binary(const BinaryOpNode& n) {
  CompiledExpr left = compile_expr(*n.left);
  CompiledExpr right = compile_expr(*n.right);
  const Value* l = const_value(left);
  const Value* r = const_value(right);
  // Folding comes before the And/Or split, so two constant operands of either also end here. One
  // constant is not enough: in x + 2 * 3 the right side folds, but the sum stays a BinaryExpr.
  if (l && r) return ConstExpr{eval_binary_op(n.op, *l, *r)};
  if (n.op == BinaryOp::And) return AndExpr{box(std::move(left)), box(std::move(right))};
  if (n.op == BinaryOp::Or) return OrExpr{box(std::move(left)), box(std::move(right))};
  return BinaryExpr{n.op, box(std::move(left)), box(std::move(right))};
}

CompiledExpr compile_unary(const UnaryOpNode& n) {
  CompiledExpr operand = compile_expr(*n.expr);
  if (const Value* v = const_value(operand)) return ConstExpr{n.op == UnaryOp::Not ? eval_not(*v) : eval_neg(*v)};
  if (n.op == UnaryOp::Not) return NotExpr{box(std::move(operand))};
  return NegExpr{box(std::move(operand))};
}

const std::string* text_literal(const ExprNode& node) {
  const auto* lit = node.as<LiteralNode>();
  return lit ? std::get_if<std::string>(&lit->value) : nullptr;
}

std::vector<CompiledExpr> compile_list(const std::vector<ExprNode>& nodes) {
  std::vector<CompiledExpr> out;
  out.reserve(nodes.size());
  for (const ExprNode& n : nodes) out.push_back(compile_expr(n));
  return out;
}

CompiledExpr compile_call(const FunctionCallNode& n) {
  const std::string& name = n.name;
  const auto& args = n.args;
  // Only var is matched in any letter case; the forms below need the exact lower-case name, so
  // LAMBDA_ARG falls through to the ordinary call.
  if (name.size() == 3 && text::iequals_ascii(name, "var")) {
    if (args.empty()) return VarAllExpr{};
    CompiledExpr first = compile_expr(args[0]);
    if (const Value* v = const_value(first)) return VarConstExpr{plan::value_to_text(*v)};
    return VarDynamicExpr{box(std::move(first))};
  }
  // Reached when a lambda is not the second argument of a lambda function or has the wrong shape;
  // its body is not compiled.
  if (name == "lambda") return ConstExpr{Value()};
  if (name == "lambda_arg" && !args.empty()) {
    if (const std::string* p = text_literal(args[0])) return FieldRefExpr{std::string(kLambdaInput), *p, {}};
  }
  if (name == "decode_map" && args.size() >= 2) {
    // A table that cannot be built now, such as one with a field reference as a value, leaves
    // decode_map an ordinary call.
    if (auto table = build_decode_map_table(args[1])) {
      DecodeMapExpr d{box(compile_expr(args[0])), std::move(*table), std::nullopt};
      if (args.size() >= 3) d.default_value.emplace(compile_expr(args[2]));
      return d;
    }
  }
  if (is_lambda_function(name) && args.size() >= 2) {
    // The parts point into the tree, so the parameter is copied and the body compiled here.
    if (auto lambda = extract_lambda(args[1])) {
      return LambdaCallExpr{name, box(compile_expr(args[0])), std::string(lambda->parameter),
                            box(compile_expr(*lambda->body))};
    }
  }
  // The core table is keyed in lower case; a name it lacks keeps a null core and its text.
  std::string lower = text::to_lower(name);
  CoreFunction core = find_core_function(lower);
  return CallExpr{std::move(lower), core, compile_list(args)};
}

}  // namespace

Value literal_value(const LiteralValue& literal) {
  // The cases follow the order of the alternatives in LiteralValue; reordering them there without
  // changing the cases makes std::get throw here.
  switch (literal.index()) {
    case 1: return Value::boolean(std::get<bool>(literal));
    case 2: return Value::integer(std::get<std::int64_t>(literal));
    case 3: return Value::floating(std::get<double>(literal));
    case 4: return Value::string(std::get<std::string>(literal));
    default: return Value();
  }
}

bool is_lambda_function(std::string_view name) {
  for (std::string_view f : kLambdaFunctions) {
    if (f == name) return true;
  }
  return false;
}

std::optional<LambdaParts> extract_lambda(const ExprNode& node) {
  const auto* call = node.as<FunctionCallNode>();
  if (!call || call->name != "lambda" || call->args.size() != 2) return std::nullopt;
  const std::string* parameter = text_literal(call->args[0]);
  if (!parameter) return std::nullopt;
  return LambdaParts{*parameter, &call->args[1]};
}

std::optional<plan::NameMap<Value>> build_decode_map_table(const ExprNode& node) {
  const auto* call = node.as<FunctionCallNode>();
  // An empty list passes and gives an empty table; an odd count leaves a key without a value and
  // is refused.
  if (!call || call->name != "list" || call->args.size() % 2 != 0) return std::nullopt;
  plan::NameMap<Value> table;
  for (std::size_t i = 0; i < call->args.size(); i += 2) {
    const auto* key = call->args[i].as<LiteralNode>();
    const auto* value = call->args[i + 1].as<LiteralNode>();
    if (!key || !value) return std::nullopt;
    // list(1, "a", "1", "b") gives one entry, "1" to "a", because both keys have the same text.
    table.try_emplace(plan::value_to_text(literal_value(key->value)), literal_value(value->value));
  }
  return table;
}

CompiledExpr compile_expr(const ExprNode& node) {
  return std::visit(
      [](const auto& n) -> CompiledExpr {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, LiteralNode>) {
          return ConstExpr{literal_value(n.value)};
        } else if constexpr (std::is_same_v<T, FieldRefNode>) {
          return FieldRefExpr{n.input, n.field, {}};
        } else if constexpr (std::is_same_v<T, DirectFieldRefNode>) {
          return DirectFieldRefExpr{n.field, {}};
        } else if constexpr (std::is_same_v<T, BinaryOpNode>) {
          return compile_binary(n);
        } else if constexpr (std::is_same_v<T, UnaryOpNode>) {
          return compile_unary(n);
        } else if constexpr (std::is_same_v<T, FunctionCallNode>) {
          return compile_call(n);
        } else if constexpr (std::is_same_v<T, CaseWhenNode>) {
          CaseWhenExpr c;
          c.branches.reserve(n.branches.size());
          for (const CaseBranch& b : n.branches) {
            CompiledExpr condition = compile_expr(*b.condition);
            c.branches.push_back(CompiledBranch{std::move(condition), compile_expr(*b.value)});
          }
          if (n.default_value) c.default_value.emplace(compile_expr(**n.default_value));
          return c;
        } else if constexpr (std::is_same_v<T, CastNode>) {
          CompiledExpr operand = compile_expr(*n.expr);
          if (const Value* v = const_value(operand)) return ConstExpr{cast_value(*v, n.target_type)};
          return CastExpr{box(std::move(operand)), n.target_type};
        } else if constexpr (std::is_same_v<T, FieldAccessNode>) {
          return FieldAccessExpr{box(compile_expr(*n.expr)), n.field};
        } else if constexpr (std::is_same_v<T, IsNullNode>) {
          return IsNullExpr{box(compile_expr(*n.expr))};
        } else if constexpr (std::is_same_v<T, IsNotNullNode>) {
          return IsNotNullExpr{box(compile_expr(*n.expr))};
        } else {
          // Every type not named above lands here, so a new node type with no branch of its own is
          // compiled as a coalesce if it has args.
          return CoalesceExpr{compile_list(n.args)};
        }
      },
      node.node);
}

}  // namespace velmora::expr
