#pragma once
// What the expression language's operators do to values, and the readers that turn an
// argument into a truth value, an integer, a float or a decimal. One set of operations serves
// constant folding, both evaluators and the built-in functions. Everything here is total: a
// combination without meaning, a zero divisor or an unreadable text gives Null (or none),
// never an error.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/numbers.h"
#include "expr/expr_node.h"
#include "plan/decimal.h"
#include "plan/value.h"

namespace velmora::expr {

enum class Ordering { Less, Equal, Greater, Unordered };

// Truth: Null false; Bool itself; Int != 0; Float != 0.0 (NaN true); Decimal mantissa != 0;
// String false only for "", "0" and "false" exactly; Date, DateTime and Json true.
bool value_is_truthy(const plan::Value& v);

// Bool 0/1; Int; Float truncated and saturated (NaN 0); Decimal's integral part when it fits;
// String trimmed, optional sign and digits only. Others none.
std::optional<std::int64_t> value_as_int(const plan::Value& v);

// Bool 1.0/0.0; Int; Float; Decimal's nearest double; String trimmed and read as a float
// ("inf", "nan" too). Others none.
std::optional<double> value_as_float(const plan::Value& v);

// As value_as_float without Bool: the reading of comparisons and the "float" cast.
std::optional<double> numeric_as_float(const plan::Value& v);

// Int exactly; Decimal itself; String trimmed, plain then scientific; Float by
// float_to_decimal. Others none.
std::optional<plan::Decimal> value_as_decimal(const plan::Value& v);

// A float's exact binary value cut to 28 fraction digits, then its last fraction digit dropped
// (half up) while the mantissa is at least 2^52, trailing zeros removed: 0.1 -> 0.1,
// 2.675 -> 2.675, 2/3 -> 0.666666666666667. None for NaN, infinities and magnitudes >= 2^96.
std::optional<plan::Decimal> float_to_decimal(double d);

// The operators. And and Or follow Kleene's rules; comparisons with Null give Null.
// INT64_MIN / -1 and INT64_MIN % -1 give Null; so does a Decimal result beyond 96 bits.
plan::Value eval_binary_op(BinaryOp op, const plan::Value& left, const plan::Value& right);
// The operators of arithmetic and comparison: those int_binary_op decides. Every operator is
// named, so that one added later is not taken for arithmetic without a word from the compiler.
inline bool is_int_binary_op(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod:
    case BinaryOp::Eq:
    case BinaryOp::Ne:
    case BinaryOp::Lt:
    case BinaryOp::Lte:
    case BinaryOp::Gt:
    case BinaryOp::Gte: return true;
    case BinaryOp::And:
    case BinaryOp::Or:
    case BinaryOp::Concat:
    case BinaryOp::Coalesce: return false;
  }
  return false;
}
// What eval_binary_op gives two Ints under an operator is_int_binary_op accepts, before it is
// made a value: an Int, a Bool (`value` 0 or 1) or Null. Inline, so that the evaluators decide
// their most common operands where they evaluate them.
struct IntOpResult {
  plan::ValueKind kind;
  std::int64_t value;
};
[[gnu::always_inline]] inline IntOpResult int_binary_result(BinaryOp op, std::int64_t a, std::int64_t b) {
  using plan::ValueKind;
  switch (op) {
    case BinaryOp::Add: return {ValueKind::Int, numbers::wrapping_add(a, b)};
    case BinaryOp::Sub: return {ValueKind::Int, numbers::wrapping_sub(a, b)};
    case BinaryOp::Mul: return {ValueKind::Int, numbers::wrapping_mul(a, b)};
    // INT64_MIN / -1 has no Int result (and traps in hardware): Null.
    case BinaryOp::Div: {
      const std::optional<std::int64_t> q = numbers::checked_div(a, b);
      return q ? IntOpResult{ValueKind::Int, *q} : IntOpResult{ValueKind::Null, 0};
    }
    case BinaryOp::Mod: {
      const std::optional<std::int64_t> r = numbers::checked_rem(a, b);
      return r ? IntOpResult{ValueKind::Int, *r} : IntOpResult{ValueKind::Null, 0};
    }
    case BinaryOp::Eq: return {ValueKind::Bool, a == b};
    case BinaryOp::Ne: return {ValueKind::Bool, a != b};
    case BinaryOp::Lt: return {ValueKind::Bool, a < b};
    case BinaryOp::Lte: return {ValueKind::Bool, a <= b};
    case BinaryOp::Gt: return {ValueKind::Bool, a > b};
    case BinaryOp::Gte: return {ValueKind::Bool, a >= b};
    default: return {ValueKind::Null, 0};
  }
}
// The value of such a result, made by `make`: make(std::in_place_index<2>, the Int),
// make(std::in_place_index<1>, the Bool) or make() for Null. A caller that keeps the value in
// a list makes it there, where a value returned would be moved in.
template <class Make>
decltype(auto) make_int_result(const IntOpResult& r, Make&& make) {
  if (r.kind == plan::ValueKind::Int) return make(std::in_place_index<2>, r.value);
  if (r.kind == plan::ValueKind::Bool) return make(std::in_place_index<1>, r.value != 0);
  return make();
}
inline plan::Value int_binary_op(BinaryOp op, std::int64_t a, std::int64_t b) {
  return make_int_result(int_binary_result(op, a, b), [](auto... args) { return plan::Value(args...); });
}
plan::Value logical_and(const plan::Value& left, const plan::Value& right);
plan::Value logical_or(const plan::Value& left, const plan::Value& right);
// Not: Null stays Null, else the negated truth. Neg: Int wraps (the smallest Int stays
// itself), Float flips its sign bit, everything else is Null.
plan::Value eval_not(const plan::Value& v);
plan::Value eval_neg(const plan::Value& v);
// A member of a Json object read as a value; Null for anything else.
plan::Value json_member(const plan::Value& v, std::string_view member, json::PlainCompactHint* hint = nullptr);

// Expression equality: Int/Float within an absolute 2^-52, Strings by bytes, numbers across
// kinds through compare_numeric, else the texts.
bool values_equal(const plan::Value& a, const plan::Value& b);
// Expression ordering: Null first, no text fallback for numeric operands.
Ordering compare_for_expr(const plan::Value& a, const plan::Value& b);
// Exact decimal order when both read as decimals, else float order; Unordered otherwise.
Ordering compare_numeric(const plan::Value& a, const plan::Value& b);

// The cast of a value to a type named exactly: int/integer, float, decimal, bool/boolean,
// text/string, date. Any other name leaves the value unchanged.
plan::Value cast_value(plan::Value v, std::string_view target_type);

// Sum of Ints, Floats, Decimals and numeric Strings (others skipped), starting from Int 0.
plan::Value sum_values(std::span<const plan::Value> values);

}  // namespace velmora::expr
