// The compiled evaluator: field reads, constants and decode_map hits come back by reference,
// everything else as a new value.
#include "expr/evaluator.h"

#include <array>
#include <optional>
#include <span>

#include "expr/builtin_functions.h"
#include "expr/lambda_functions.h"
#include "expr/operators.h"
#include "expr/result_cap.h"

namespace velmora::expr {

using plan::Value;

namespace {

const Value kNull;

const Value* find_variable_ref(const EvalContext& ctx, std::string_view name) {
  const Value* v = find_variable(ctx.variables(), name);
  return v ? v : &kNull;
}

EvalResult eval_field_ref(const FieldRefExpr& e, const EvalContext& ctx) {
  const plan::Row* row = ctx.find_input(e.input);
  if (!row) return &kNull;
  const Value* v = e.hint.find(*row, e.field);
  return v ? v : &kNull;
}

EvalResult eval_decode_map(const DecodeMapExpr& e, const EvalContext& ctx) {
  EvalResult subject = eval_compiled_expr(*e.subject, ctx);
  if (!subject->is_null()) {
    auto it = [&] {
      if (const std::string* t = subject->text_payload()) return e.table.find(*t);
      return e.table.find(plan::value_to_text(*subject));
    }();
    if (it != e.table.end()) return &it->second;
  }
  if (e.default_value) return eval_compiled_expr(**e.default_value, ctx);
  return &kNull;
}

// Calls of a few arguments keep them on the stack: borrowed where they live, values made
// for the call held here (built only for the arguments that need it).
constexpr std::size_t kInlineArgs = 6;

Value call_with_args(const CallExpr& e, const EvalContext& ctx, std::span<std::optional<Value>> owned,
                     std::span<const Value*> pointers) {
  std::uint64_t takeable = 0;
  for (std::size_t i = 0; i < e.args.size(); ++i) {
    EvalResult r = eval_compiled_expr(e.args[i], ctx);
    if (r.is_reference()) {
      pointers[i] = &r.get();
    } else {
      pointers[i] = &owned[i].emplace(std::move(r).take());
      if (i < CallArgs::kMaxTakeable) takeable |= std::uint64_t{1} << i;
    }
  }
  CallArgs args(pointers.data(), e.args.size(), takeable);
  if (!e.core) return call_builtin_with_args(e.name, args);
  // Measured before the call, which may move the arguments it owns. The result stays where
  // it was made: a text result is not moved once more on its way out.
  const std::size_t longest = longest_text(args);
  Value result = e.core(args);
  if (text_result_over_cap(result, longest)) result = Value();
  return result;
}

EvalResult eval_call(const CallExpr& e, const EvalContext& ctx) {
  const std::size_t n = e.args.size();
  if (n <= kInlineArgs) {
    std::array<std::optional<Value>, kInlineArgs> owned;
    std::array<const Value*, kInlineArgs> pointers;
    return call_with_args(e, ctx, std::span<std::optional<Value>>(owned.data(), n),
                          std::span<const Value*>(pointers.data(), n));
  }
  std::vector<std::optional<Value>> owned(n);
  std::vector<const Value*> pointers(n);
  return call_with_args(e, ctx, owned, pointers);
}

}  // namespace

EvalResult eval_compiled_expr(const CompiledExpr& expr, const EvalContext& ctx) {
  return std::visit(
      [&ctx](const auto& e) -> EvalResult {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConstExpr>) {
          return &e.value;
        } else if constexpr (std::is_same_v<T, FieldRefExpr>) {
          return eval_field_ref(e, ctx);
        } else if constexpr (std::is_same_v<T, DirectFieldRefExpr>) {
          const Value* v = find_direct_field(ctx, e.field, e.hint);
          return v ? v : &kNull;
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          EvalResult left = eval_compiled_expr(*e.left, ctx);
          EvalResult right = eval_compiled_expr(*e.right, ctx);
          return eval_binary_op(e.op, *left, *right);
        } else if constexpr (std::is_same_v<T, AndExpr>) {
          EvalResult left = eval_compiled_expr(*e.left, ctx);
          if (!left->is_null() && !value_is_truthy(*left)) return Value::boolean(false);
          EvalResult right = eval_compiled_expr(*e.right, ctx);
          return logical_and(*left, *right);
        } else if constexpr (std::is_same_v<T, OrExpr>) {
          EvalResult left = eval_compiled_expr(*e.left, ctx);
          if (!left->is_null() && value_is_truthy(*left)) return Value::boolean(true);
          EvalResult right = eval_compiled_expr(*e.right, ctx);
          return logical_or(*left, *right);
        } else if constexpr (std::is_same_v<T, NotExpr>) {
          return eval_not(*eval_compiled_expr(*e.operand, ctx));
        } else if constexpr (std::is_same_v<T, NegExpr>) {
          return eval_neg(*eval_compiled_expr(*e.operand, ctx));
        } else if constexpr (std::is_same_v<T, VarConstExpr>) {
          return find_variable_ref(ctx, e.name);
        } else if constexpr (std::is_same_v<T, VarDynamicExpr>) {
          EvalResult name = eval_compiled_expr(*e.name, ctx);
          if (const std::string* t = name->text_payload()) return find_variable_ref(ctx, *t);
          return find_variable_ref(ctx, plan::value_to_text(*name));
        } else if constexpr (std::is_same_v<T, VarAllExpr>) {
          return &kNull;
        } else if constexpr (std::is_same_v<T, CallExpr>) {
          return eval_call(e, ctx);
        } else if constexpr (std::is_same_v<T, LambdaCallExpr>) {
          EvalResult list = eval_compiled_expr(*e.list, ctx);
          const CompiledExpr& body = *e.body;
          auto run_body = [&body](const EvalContext& child) { return eval_compiled_owned(body, child); };
          return eval_lambda_function(e.name, *list, e.parameter, ctx, run_body);
        } else if constexpr (std::is_same_v<T, DecodeMapExpr>) {
          return eval_decode_map(e, ctx);
        } else if constexpr (std::is_same_v<T, CaseWhenExpr>) {
          for (const CompiledBranch& b : e.branches) {
            if (value_is_truthy(*eval_compiled_expr(b.condition, ctx))) return eval_compiled_expr(b.value, ctx);
          }
          if (e.default_value) return eval_compiled_expr(**e.default_value, ctx);
          return &kNull;
        } else if constexpr (std::is_same_v<T, CastExpr>) {
          return cast_value(eval_compiled_owned(*e.operand, ctx), e.target_type);
        } else if constexpr (std::is_same_v<T, FieldAccessExpr>) {
          return json_member(*eval_compiled_expr(*e.operand, ctx), e.member);
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          return Value::boolean(eval_compiled_expr(*e.operand, ctx)->is_null());
        } else if constexpr (std::is_same_v<T, IsNotNullExpr>) {
          return Value::boolean(!eval_compiled_expr(*e.operand, ctx)->is_null());
        } else {
          static_assert(std::is_same_v<T, CoalesceExpr>);
          for (const CompiledExpr& a : e.args) {
            EvalResult r = eval_compiled_expr(a, ctx);
            if (!r->is_null()) return r;
          }
          return &kNull;
        }
      },
      expr.node);
}

Value eval_compiled_owned(const CompiledExpr& expr, const EvalContext& ctx) {
  return eval_compiled_expr(expr, ctx).take();
}

}  // namespace velmora::expr
