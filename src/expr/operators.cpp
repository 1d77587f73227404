/*
 * Evaluates operators by looking at the kinds of both operands and picking the narrowest
 * computation that can hold them. eval_binary_op is the dispatcher: arithmetic, equality,
 * ordering, logic and text joining each go to a helper, which answers Null where no result exists.
 * Integers stay integers, a Float operand turns arithmetic into double, and the remaining numeric
 * mixes go through Decimal. The tests run from specific kinds to general ones, so their order
 * decides the result. sum_values folds a list under the same promotion, and nothing here keeps
 * state between calls.
 */
#include "expr/operators.h"

#include <cmath>
#include <cstring>

#include "base/numbers.h"
#include "base/text.h"
#include "expr/result_cap.h"

namespace velmora::expr {

using plan::Decimal;
using plan::Value;
using plan::ValueKind;

namespace {

bool is_numeric(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Float || k == ValueKind::Decimal; }

bool is_zero(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return v.as_int() == 0;
    case ValueKind::Float: return v.as_float() == 0.0;  // -0.0 too
    case ValueKind::Decimal: return v.as_decimal().is_zero();
    default: return false;
  }
}

// Only called on numeric values.
double to_double(const Value& v) {
  // An Int beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992. Callers that
  // need exact Ints compare or compute them before coming here.
  switch (v.kind()) {
    case ValueKind::Int: return static_cast<double>(v.as_int());
    case ValueKind::Float: return v.as_float();
    default: return v.as_decimal().to_double();
  }
}

// Takes an Int or a Decimal only. Callers deal with Float first, since a Float would fall through
// to as_decimal.
Decimal to_decimal(const Value& v) {
  return v.kind() == ValueKind::Int ? Decimal::from_i64(v.as_int()) : v.as_decimal();
}

Value from_optional(std::optional<Decimal> r) { return r ? Value::decimal(*r) : Value(); }

Value concat_texts(const Value& left, const Value& right) {
  const std::string *lt = left.text_payload(), *rt = right.text_payload();
  // When both sides already hold text their lengths are known, so an oversized join is refused
  // before anything is allocated.
  if (lt && rt && !result_fits(lt->size(), 1, rt->size())) return Value();
  std::string out;
  plan::append_value_text(left, out, kMaxResultBytes);
  plan::append_value_text(right, out, kMaxResultBytes);
  // Covers operands without a held text, whose length is known only once they are written out.
  if (!result_fits(out.size())) return Value();
  return Value::string(std::move(out));
}

Value arithmetic(BinaryOp op, const Value& left, const Value& right) {
  const ValueKind lk = left.kind(), rk = right.kind();
  // Must come before the numeric test: one String is enough to make Add a join, so "1" + 2 gives
  // "12" and not 3.
  if (op == BinaryOp::Add && (lk == ValueKind::String || rk == ValueKind::String)) return concat_texts(left, right);
  if (!is_numeric(lk) || !is_numeric(rk)) return Value();
  // A zero divisor is Null for Floats as well, so dividing by 0.0 yields no infinity or NaN.
  if ((op == BinaryOp::Div || op == BinaryOp::Mod) && is_zero(right)) return Value();

  // One Float operand moves the whole computation to double, even against a Decimal. This has to
  // precede the Decimal path, which cannot take a Float.
  if (lk == ValueKind::Float || rk == ValueKind::Float) {
    const double a = to_double(left), b = to_double(right);
    switch (op) {
      case BinaryOp::Add: return Value::floating(a + b);
      case BinaryOp::Sub: return Value::floating(a - b);
      case BinaryOp::Mul: return Value::floating(a * b);
      case BinaryOp::Div: return Value::floating(a / b);
      default: return Value::floating(std::fmod(a, b));
    }
  }
  if (lk == ValueKind::Int && rk == ValueKind::Int) return int_binary_op(op, left.as_int(), right.as_int());
  const Decimal a = to_decimal(left), b = to_decimal(right);
  switch (op) {
    case BinaryOp::Add: return from_optional(plan::decimal_add(a, b));
    case BinaryOp::Sub: return from_optional(plan::decimal_sub(a, b));
    case BinaryOp::Mul: return from_optional(plan::decimal_mul(a, b));
    case BinaryOp::Div: return from_optional(plan::decimal_div(a, b));
    default: return from_optional(plan::decimal_mod(a, b));
  }
}

// NaN fails all three comparisons and so ends as Unordered.
Ordering from_float_order(double a, double b) {
  if (a < b) return Ordering::Less;
  if (a > b) return Ordering::Greater;
  if (a == b) return Ordering::Equal;
  return Ordering::Unordered;
}

Ordering byte_order(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may carry a null pointer, which memcmp must not be given even for zero bytes.
  // After an equal common part the shorter text comes first: "ab" before "abc".
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  if (a.size() == b.size()) return Ordering::Equal;
  return a.size() < b.size() ? Ordering::Less : Ordering::Greater;
}

// Unknown (Null) is nullopt; everything else by its truth.
std::optional<bool> kleene(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return value_is_truthy(v);
}

bool int_or_float(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Float; }

}  // namespace

// A false side decides even when the other is Null; true with Null stays Null. Both operands
// arrive evaluated, so there is no short circuit here.
Value logical_and(const Value& left, const Value& right) {
  const auto l = kleene(left), r = kleene(right);
  if ((l && !*l) || (r && !*r)) return Value::boolean(false);
  if (l && r) return Value::boolean(true);
  return Value();
}

// The mirror of logical_and: one true side decides, and false with Null stays Null.
Value logical_or(const Value& left, const Value& right) {
  const auto l = kleene(left), r = kleene(right);
  if ((l && *l) || (r && *r)) return Value::boolean(true);
  if (l && r) return Value::boolean(false);
  return Value();
}

Value eval_not(const Value& v) { return v.is_null() ? Value() : Value::boolean(!value_is_truthy(v)); }

Value eval_neg(const Value& v) {
  if (v.kind() == ValueKind::Int) return Value::integer(numbers::wrapping_neg(v.as_int()));
  if (v.kind() == ValueKind::Float) return Value::floating(-v.as_float());
  return Value();
}

Value json_member(const Value& v, std::string_view member, json::PlainCompactHint* hint) {
  if (v.kind() != ValueKind::Json) return Value();
  // A document kept as its text is looked up there: reading it whole would cost more than the
  // member does.
  if (const plan::JsonDoc& kept = v.as_json_doc(); kept.plain_compact_text()) {
    auto found = kept.plain_compact_member(member, hint);
    return found ? plan::value_of_plain_compact(*found) : Value();
  }
  const json::Json& doc = v.as_json();
  // The members are taken as an object below, so arrays and scalars have to leave here.
  if (!doc.is_object()) return Value();
  // Straight over the members: the document's own find goes through its general iterators,
  // which cost more than the few key comparisons of a record.
  for (const auto& [key, value] : doc.get_ref<const json::Json::object_t&>())
    if (key == member) return plan::value_of_json(value);
  return Value();
}

// Decimals are tried first because doubles would merge large neighbouring Ints. When either side
// has no Decimal reading, such as an infinity or 1e30, both are read again as floats; a text like
// "abc" has neither reading and gives Unordered.
Ordering compare_numeric(const Value& a, const Value& b) {
  if (auto x = value_as_decimal(a)) {
    if (auto y = value_as_decimal(b)) {
      const auto o = plan::decimal_compare(*x, *y);
      return o < 0 ? Ordering::Less : o > 0 ? Ordering::Greater : Ordering::Equal;
    }
  }
  const auto x = numeric_as_float(a);
  if (!x) return Ordering::Unordered;
  const auto y = numeric_as_float(b);
  if (!y) return Ordering::Unordered;
  return from_float_order(*x, *y);
}

bool values_equal(const Value& a, const Value& b) {
  const ValueKind ak = a.kind(), bk = b.kind();
  // Two Nulls are equal for direct callers; eval_binary_op answers Null before it asks.
  if (ak == ValueKind::Null) return bk == ValueKind::Null;
  if (bk == ValueKind::Null) return false;
  if (ak == ValueKind::Bool && bk == ValueKind::Bool) return a.as_bool() == b.as_bool();
  // Kept apart from the tolerant test below, where large Ints would lose their low digits in
  // double.
  if (ak == ValueKind::Int && bk == ValueKind::Int) return a.as_int() == b.as_int();
  if (int_or_float(ak) && int_or_float(bk)) {
    // The bound is absolute and strict: 0.1 + 0.2 equals 0.3, but 1.0 and the next double, exactly
    // 2^-52 away, differ. Any two distinct values closer than that near zero count as equal.
    return std::fabs(to_double(a) - to_double(b)) < 2.220446049250313e-16;
  }
  if (ak == ValueKind::String && bk == ValueKind::String) return a.as_string() == b.as_string();
  if (is_numeric(ak) || is_numeric(bk)) {
    const Ordering o = compare_numeric(a, b);
    // Text "1.0" equals Int 1 by this route. Unordered means one side was not a readable number,
    // and the texts then decide.
    if (o != Ordering::Unordered) return o == Ordering::Equal;
  }
  // Texts: the common case of two text-bearing values compares without copying.
  const std::string *ta = a.text_payload(), *tb = b.text_payload();
  if (ta && tb) return *ta == *tb;
  return plan::value_to_text(a) == plan::value_to_text(b);
}

// Orders two values with the kind tests in the same sequence as values_equal, but without its
// tolerance: 0.30000000000000004 is Greater than 0.3 here, though values_equal accepts the pair.
Ordering compare_for_expr(const Value& a, const Value& b) {
  const ValueKind ak = a.kind(), bk = b.kind();
  if (ak == ValueKind::Null) return bk == ValueKind::Null ? Ordering::Equal : Ordering::Less;
  if (bk == ValueKind::Null) return Ordering::Greater;
  if (ak == ValueKind::Int && bk == ValueKind::Int) {
    return a.as_int() < b.as_int() ? Ordering::Less : a.as_int() > b.as_int() ? Ordering::Greater : Ordering::Equal;
  }
  if (int_or_float(ak) && int_or_float(bk)) return from_float_order(to_double(a), to_double(b));
  // Two Strings are compared as bytes even if both look numeric, so "10" sorts before "9".
  if (ak == ValueKind::String && bk == ValueKind::String) return byte_order(a.as_string(), b.as_string());
  // Returned even when Unordered: "abc" against 5 has no order, where values_equal would go on to
  // the texts.
  if (is_numeric(ak) || is_numeric(bk)) return compare_numeric(a, b);
  const std::string *ta = a.text_payload(), *tb = b.text_payload();
  if (ta && tb) return byte_order(*ta, *tb);
  return byte_order(plan::value_to_text(a), plan::value_to_text(b));
}

Value eval_binary_op(BinaryOp op, const Value& left, const Value& right) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod: return arithmetic(op, left, right);
    case BinaryOp::Eq:
    case BinaryOp::Ne: {
      if (left.is_null() || right.is_null()) return Value();
      const bool eq = values_equal(left, right);
      return Value::boolean(op == BinaryOp::Eq ? eq : !eq);
    }
    case BinaryOp::Lt:
    case BinaryOp::Lte:
    case BinaryOp::Gt:
    case BinaryOp::Gte: {
      if (left.is_null() || right.is_null()) return Value();
      const Ordering o = compare_for_expr(left, right);
      // Unordered matches none of the four tests, so with NaN both Lt and Gte are false. Negating
      // one is therefore not the same as asking for its opposite.
      switch (op) {
        case BinaryOp::Lt: return Value::boolean(o == Ordering::Less);
        case BinaryOp::Lte: return Value::boolean(o == Ordering::Less || o == Ordering::Equal);
        case BinaryOp::Gt: return Value::boolean(o == Ordering::Greater);
        default: return Value::boolean(o == Ordering::Greater || o == Ordering::Equal);
      }
    }
    case BinaryOp::And: return logical_and(left, right);
    case BinaryOp::Or: return logical_or(left, right);
    case BinaryOp::Concat: return concat_texts(left, right);
    // Only Null gives way to the right side; 0, false and the empty text are kept.
    case BinaryOp::Coalesce: return left.is_null() ? right : left;
  }
  return Value();
}

// The accumulator's kind only widens: Int 1, then "2.5", then Float 0.5 runs through Int 1,
// Decimal 3.5 and Float 4.0. Once it is a Float it stays one.
Value sum_values(std::span<const Value> values) {
  Value acc = Value::integer(0);
  for (const Value& element : values) {
    Value x;
    switch (element.kind()) {
      case ValueKind::Int:
      case ValueKind::Float:
      case ValueKind::Decimal: x = element; break;
      case ValueKind::String: {
        const std::string_view t = text::trim(element.as_string());
        // The integer reading comes first so that a text like "2" leaves an Int sum an Int.
        if (auto i = numbers::parse_i64(t)) {
          x = Value::integer(*i);
        } else if (auto d = Decimal::parse(t)) {
          x = Value::decimal(*d);
        } else {
          // An unreadable text is passed over and does not turn the sum into Null.
          continue;
        }
        break;
      }
      default: continue;
    }
    // Int sums wrap on overflow instead of moving to Decimal; only an element of another kind
    // changes the accumulator.
    if (acc.kind() == ValueKind::Int && x.kind() == ValueKind::Int) {
      acc = Value::integer(numbers::wrapping_add(acc.as_int(), x.as_int()));
    } else if (acc.kind() == ValueKind::Float || x.kind() == ValueKind::Float) {
      acc = Value::floating(to_double(acc) + to_double(x));
    } else {
      auto sum = plan::decimal_add(to_decimal(acc), to_decimal(x));
      // A sum beyond the Decimal range has no value: the whole sum is Null.
      if (!sum) return Value();
      acc = Value::decimal(*sum);
    }
  }
  // Still Int 0 when the list was empty or no element could be read.
  return acc;
}

}  // namespace velmora::expr
