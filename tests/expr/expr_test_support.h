/*
 * Carries a test expression from a nested builder call to two checked results. The Json builders
 * assemble a plan tree, read turns it into one ExprNode, and eval_both compiles and evaluates that
 * node before interpreting it against the same context. expect_both then judges each result by
 * same_value and prints a mismatch through show. Text that fails to parse is recorded as a
 * nonfatal failure and replaced by a placeholder, so the remaining entries of a table still run.
 */
#pragma once
// Small builders shared by the expression suites: values, rows, plan JSON trees, and one
// helper that evaluates a plan tree through both the compiled path and the interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "expr/expr_node_reader.h"
#include "base/json.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::expr::testing {

using json::Json;
using plan::Value;

inline Value N() { return Value(); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value I(std::int64_t i) { return Value::integer(i); }
inline Value F(double d) { return Value::floating(d); }
inline Value S(std::string s) { return Value::string(std::move(s)); }
// The parse result is dereferenced at once, so the text has to be a well-formed decimal; unlike J
// there is no fallback.
inline Value D(std::string_view text) { return Value::decimal(*plan::Decimal::parse(text)); }
inline Value Date(std::string s) { return Value::date(std::move(s)); }
inline Value DT(std::string s) { return Value::date_time(std::move(s)); }
inline Value J(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  // A Null stands in for the document after a parse failure, which EXPECT_TRUE has already
  // recorded.
  return doc.ok() ? Value::json(*doc) : Value();
}

// Same kind and payload; NaN equals NaN, and the sign of a zero Float counts.
inline bool same_value(const Value& a, const Value& b) {
  if (a.kind() == plan::ValueKind::Float && b.kind() == plan::ValueKind::Float) {
    const double x = a.as_float(), y = b.as_float();
    // NaN compares unequal to itself, so without this branch an expected NaN, as for sqrt of -1,
    // could not match.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // 0.0 == -0.0 holds in floating point; the sign bit tells negating 0.0 apart from leaving it
    // alone.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

inline std::string show(const Value& v) {
  // Indexed by the numeric value of the kind, so the names have to stay in the declaration order
  // of ValueKind.
  static const char* kKinds[] = {"Null", "Bool", "Int", "Float", "Decimal", "String", "Date", "DateTime", "Json"};
  return std::string(kKinds[static_cast<int>(v.kind())]) + "(" + plan::value_to_text(v) + ")";
}

inline plan::Row make_row(std::vector<std::pair<std::string, Value>> fields) {
  plan::Row row = plan::new_empty_row();
  for (auto& [name, value] : fields) plan::set_row_field(row, name, std::move(value));
  return row;
}

// Plan JSON in array form.
inline Json lit(Json v) { return Json::array({"Literal", std::move(v)}); }
inline Json fld(std::string name) { return Json::array({"DirectFieldRef", std::move(name)}); }
inline Json ref(std::string input, std::string name) { return Json::array({"FieldRef", std::move(input), std::move(name)}); }
inline Json bin(std::string op, Json l, Json r) { return Json::array({"BinaryOp", std::move(op), std::move(l), std::move(r)}); }
// The arguments form an array of their own after the name, whereas bin places its operands
// directly in the node's array.
inline Json fn(std::string name, std::vector<Json> args) {
  Json a = Json::array();
  for (auto& x : args) a.push_back(std::move(x));
  return Json::array({"FunctionCall", std::move(name), std::move(a)});
}
inline Json cast(Json e, std::string type) { return Json::array({"Cast", std::move(e), std::move(type)}); }
inline Json un(std::string op, Json e) { return Json::array({"UnaryOp", std::move(op), std::move(e)}); }
// The parameter name travels as a Literal node in the first argument; arg names it the same way.
inline Json lambda(std::string param, Json body) { return fn("lambda", {lit(std::move(param)), std::move(body)}); }
inline Json arg(std::string param) { return fn("lambda_arg", {lit(std::move(param))}); }

inline constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

inline ExprNode read(const Json& j) {
  auto r = parse_expr_node(j);
  EXPECT_TRUE(r.ok()) << json::to_compact(j) << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ExprNode(LiteralNode{});
}

struct BothResults {
  Value compiled;
  Value interpreted;
};

inline BothResults eval_both(const Json& tree, const EvalContext& ctx) {
  ExprNode node = read(tree);
  CompiledExpr compiled = compile_expr(node);
  // Braced initializers run left to right, so the compiled evaluation comes first, which matters
  // when a function counts its calls.
  return {eval_compiled_owned(compiled, ctx), eval_expr_node(node, ctx)};
}

// Evaluates through both paths and expects both to give `expected`.
inline void expect_both(const Json& tree, const EvalContext& ctx, const Value& expected) {
  BothResults r = eval_both(tree, ctx);
  EXPECT_TRUE(same_value(r.compiled, expected))
      << json::to_compact(tree) << "\n  compiled: " << show(r.compiled) << "\n  expected: " << show(expected);
  EXPECT_TRUE(same_value(r.interpreted, expected))
      << json::to_compact(tree) << "\n  interpreted: " << show(r.interpreted) << "\n  expected: " << show(expected);
}

}  // namespace velmora::expr::testing
