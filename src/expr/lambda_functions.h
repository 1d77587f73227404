#pragma once
// The six functions that take a lambda (all, any, count, filter, map, sum), shared by the
// compiled evaluator and the tree interpreter: they differ only in how the body is evaluated.
#include <string_view>

#include "expr/eval_context.h"
#include "plan/value.h"

namespace velmora::expr {

// Evaluates a lambda body in the context given (which holds the lambda row as "__lambda").
class LambdaBody {
 public:
  template <class F>
  LambdaBody(const F& f)  // NOLINT: callers pass lambdas
      : state_(&f), call_([](const void* s, const EvalContext& ctx) { return (*static_cast<const F*>(s))(ctx); }) {}
  plan::Value operator()(const EvalContext& ctx) const { return call_(state_, ctx); }

 private:
  const void* state_;
  plan::Value (*call_)(const void*, const EvalContext&);
};

// `list` must be a Json array, else Null and the body never runs. Each element is stored in a
// copy of the enclosing lambda row (or a new row) under `parameter`, and the body runs in the
// context extended by that row. any and all stop at the first decisive element.
plan::Value eval_lambda_function(std::string_view name, const plan::Value& list, std::string_view parameter,
                                 const EvalContext& ctx, const LambdaBody& body);

}  // namespace velmora::expr
