// The compiled evaluator: field reads, constants and decode_map hits come back by reference,
// everything else as a new value.
#include "expr/evaluator.h"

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
  const Value* v = plan::get_row_field_hinted(*row, e.field, e.hint.get());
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

EvalResult eval_call(const CallExpr& e, const EvalContext& ctx) {
  std::vector<Value> args;
  args.reserve(e.args.size());
  for (const CompiledExpr& a : e.args) args.push_back(eval_compiled_owned(a, ctx));
  if (e.core) {
    const std::size_t longest = longest_text(args);
    return cap_text_result(e.core(args), longest);
  }
  return call_builtin_function(e.name, std::move(args));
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
          const Value* v = find_direct_field(ctx, e.field, e.hint.get());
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
