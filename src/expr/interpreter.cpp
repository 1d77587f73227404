// The tree interpreter: the values of the compiled path, without compiling. Every value is a
// copy; And/Or evaluate both operands; decode_map is an ordinary library call here.
#include <atomic>

#include "base/text.h"
#include "expr/builtin_functions.h"
#include "expr/evaluator.h"
#include "expr/lambda_functions.h"
#include "expr/operators.h"

namespace velmora::expr {

using plan::Value;

namespace {

Value copy_or_null(const Value* v) { return v ? *v : Value(); }

// Special names are tried before the arguments are evaluated, because a lambda body has to run for
// each element and not once up front. A lambda_arg or lambda function whose arguments lack the
// needed shape falls through to the ordinary call at the end.
Value eval_call(const FunctionCallNode& n, const EvalContext& ctx) {
  const std::string& name = n.name;
  const auto& args = n.args;
  // Evaluated by itself a lambda is Null; its body runs only through the lambda functions below.
  if (name == "lambda") return Value();
  if (name == "lambda_arg" && !args.empty()) {
    if (const auto* lit = args[0].as<LiteralNode>()) {
      if (const auto* p = std::get_if<std::string>(&lit->value)) {
        const plan::Row* row = find_lambda_row(ctx);
        return row ? copy_or_null(plan::get_row_field(*row, *p)) : Value();
      }
    }
  }
  if (is_lambda_function(name) && args.size() >= 2) {
    if (auto lambda = extract_lambda(args[1])) {
      // The list is evaluated once, in the outer context, while run_body gets the child context
      // that eval_lambda_function builds.
      const Value list = eval_expr_node(args[0], ctx);
      const ExprNode& body = *lambda->body;
      auto run_body = [&body](const EvalContext& child) { return eval_expr_node(body, child); };
      return eval_lambda_function(name, list, lambda->parameter, ctx, run_body);
    }
  }
  // Unlike lambda and lambda_arg, var matches in any letter case. Its key may be an expression,
  // whose value is turned into text for the lookup.
  if (name.size() == 3 && text::iequals_ascii(name, "var")) {
    if (args.empty()) return Value();
    const Value key = eval_expr_node(args[0], ctx);
    return copy_or_null(find_variable(ctx.variables(), plan::value_to_text(key)));
  }
  std::vector<Value> values;
  values.reserve(args.size());
  for (const ExprNode& a : args) values.push_back(eval_expr_node(a, ctx));
  return call_builtin_function(name, std::move(values));
}

}  // namespace

// Walks the tree by recursion: each node type has its own branch, which evaluates the children
// with the same ctx. A row, field or variable that is not found gives Null.
Value eval_expr_node(const ExprNode& node, const EvalContext& ctx) {
  return std::visit(
      [&ctx](const auto& n) -> Value {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, LiteralNode>) {
          return literal_value(n.value);
        } else if constexpr (std::is_same_v<T, FieldRefNode>) {
          const plan::Row* row = ctx.find_input(n.input);
          return row ? copy_or_null(plan::get_row_field(*row, n.field)) : Value();
        } else if constexpr (std::is_same_v<T, DirectFieldRefNode>) {
          // A new slot for each evaluation, so no hint is carried from one row to the next.
          plan::FieldSlot hint;
          return copy_or_null(find_direct_field(ctx, n.field, hint));
        } else if constexpr (std::is_same_v<T, BinaryOpNode>) {
          const Value left = eval_expr_node(*n.left, ctx);
          const Value right = eval_expr_node(*n.right, ctx);
          return eval_binary_op(n.op, left, right);
        } else if constexpr (std::is_same_v<T, UnaryOpNode>) {
          const Value v = eval_expr_node(*n.expr, ctx);
          return n.op == UnaryOp::Not ? eval_not(v) : eval_neg(v);
        } else if constexpr (std::is_same_v<T, FunctionCallNode>) {
          return eval_call(n, ctx);
        } else if constexpr (std::is_same_v<T, CaseWhenNode>) {
          for (const CaseBranch& b : n.branches) {
            // Conditions are tried in order, and the value of a branch that is not chosen is never
            // evaluated.
            if (value_is_truthy(eval_expr_node(*b.condition, ctx))) return eval_expr_node(*b.value, ctx);
          }
          return n.default_value ? eval_expr_node(**n.default_value, ctx) : Value();
        } else if constexpr (std::is_same_v<T, CastNode>) {
          return cast_value(eval_expr_node(*n.expr, ctx), n.target_type);
        } else if constexpr (std::is_same_v<T, FieldAccessNode>) {
          return json_member(eval_expr_node(*n.expr, ctx), n.field);
        } else if constexpr (std::is_same_v<T, IsNullNode>) {
          return Value::boolean(eval_expr_node(*n.expr, ctx).is_null());
        } else if constexpr (std::is_same_v<T, IsNotNullNode>) {
          return Value::boolean(!eval_expr_node(*n.expr, ctx).is_null());
        } else {
          // A new node type in the variant stops the build here until it gets a branch of its own.
          static_assert(std::is_same_v<T, CoalesceNode>);
          // Arguments after the first one that is not Null are not evaluated.
          for (const ExprNode& a : n.args) {
            Value v = eval_expr_node(a, ctx);
            if (!v.is_null()) return v;
          }
          return Value();
        }
      },
      node.node);
}

}  // namespace velmora::expr
