/*
 * Tables of operands and expected results pin down the expression operators, the truth test, the
 * number readers, the casts, the sum and the comparisons. An operator case runs on row fields
 * through both evaluations, is then read in place and appended to a list, and is folded to a
 * constant where both operands have a literal form; each route must give the same value. The later
 * tables call the value functions directly, with no expression around them. The last two tests
 * look up members in JSON kept as text and take the same lookup in the parsed tree as the
 * reference.
 */
#include "expr/operators.h"

#include <limits>

#include "expr_test_support.h"

namespace velmora::expr {
namespace {

using namespace testing;

// Gives the JSON literal that stands for a value in an expression. Kinds without a case here, such
// as the Decimal of D("2.5"), give nullopt, and the table test then leaves out the folding step
// for that row. Null is a literal like the others, so the Null cases are folded too.
std::optional<Json> as_literal(const Value& v) {
  switch (v.kind()) {
    case plan::ValueKind::Null: return Json(nullptr);
    case plan::ValueKind::Bool: return Json(v.as_bool());
    case plan::ValueKind::Int: return Json(v.as_int());
    case plan::ValueKind::Float: return Json(v.as_float());
    case plan::ValueKind::String: return Json(v.as_string());
    default: return std::nullopt;
  }
}

// The operands are ordered, as Sub, Div, Lt and the text operators depend on it. A Null in
// expected is the result itself, not a sign that the case is to be skipped.
struct OpCase {
  const char* op;
  Value left;
  Value right;
  Value expected;
};

// Every operator across kinds, through the compiled path and the interpreter, once with the
// operands read from a row and, where both can be literals, once folded at compile time.
TEST(Operators, TableThroughFoldingCompiledAndInterpreted) {
  // Int results are those of 64-bit wrapping: kMaxInt * 2 is 2^64 - 2, which reads as -2. Eq on
  // Floats allows a small absolute slack: 0.1 + 0.2 misses 0.3 by about 5.6e-17 and counts as
  // equal, as do 1e-17 and 2e-17, while 1e20 and 1e20 + 16384 are neighbouring doubles and still
  // differ. Text is compared as text with text, so "10" is below "9", but as a number with a
  // number, so "10" is not below 9. Where no order exists, as for "abc" and 9, both Lt and Gte are
  // false, not Null.
  const OpCase cases[] = {
      // Int arithmetic wraps, truncates toward zero, keeps the left sign on Mod.
      {"Add", I(kMaxInt), I(1), I(kMinInt)},
      {"Sub", I(kMinInt), I(1), I(kMaxInt)},
      {"Mul", I(kMaxInt), I(2), I(-2)},
      {"Div", I(7), I(2), I(3)},
      {"Div", I(-7), I(2), I(-3)},
      {"Div", I(7), I(-2), I(-3)},
      {"Mod", I(7), I(-2), I(1)},
      {"Mod", I(-7), I(2), I(-1)},
      {"Mod", I(kMaxInt), I(kMinInt), I(kMaxInt)},
      // The quotient and remainder of the smallest Int by -1 have no Int value.
      {"Div", I(kMinInt), I(-1), N()},
      {"Mod", I(kMinInt), I(-1), N()},
      {"Div", I(kMinInt), I(1), I(kMinInt)},
      // Zero divisors of every kind.
      {"Div", I(7), I(0), N()},
      {"Mod", I(7), I(0), N()},
      {"Div", F(7.0), I(0), N()},
      {"Div", I(7), F(0.0), N()},
      {"Div", I(7), F(-0.0), N()},
      {"Mod", F(7.5), F(0.0), N()},
      {"Div", D("7"), D("0.00"), N()},
      {"Div", F(1.0), F(kNaN), F(kNaN)},
      // Kinds of the result.
      {"Add", I(1), F(2.5), F(3.5)},
      {"Add", I(1), D("2.5"), D("3.5")},
      {"Add", D("2.5"), F(1.0), F(3.5)},
      {"Div", D("10"), I(4), D("2.5")},
      {"Mul", D("1.5"), D("1.5"), D("2.25")},
      {"Sub", D("1.50"), I(1), D("0.50")},
      {"Mod", D("-7.5"), I(2), D("-1.5")},
      {"Mod", F(7.5), I(2), F(1.5)},
      {"Mod", F(-7.5), I(2), F(-1.5)},
      {"Div", F(1.0), F(3.0), F(1.0 / 3.0)},
      // A Decimal result beyond 96 bits is Null.
      {"Mul", D("79228162514264337593543950335"), I(10), N()},
      // Add with a String concatenates texts, tested first.
      {"Add", S("a"), N(), S("a")},
      {"Add", N(), S("a"), S("a")},
      {"Add", I(1), S("2"), S("12")},
      {"Add", Date("2024-01-02"), S("x"), S("2024-01-02x")},
      {"Add", F(1.5), S(""), S("1.5")},
      {"Add", N(), N(), N()},
      {"Add", N(), I(1), N()},
      {"Add", B(true), I(1), N()},
      {"Add", Date("2024-01-02"), I(1), N()},
      {"Sub", S("3"), I(1), N()},
      {"Mul", J("[1]"), I(1), N()},
      // Concat and Coalesce.
      {"Concat", N(), N(), S("")},
      {"Concat", F(1.5), S("x"), S("1.5x")},
      {"Concat", J(R"({"a":[1,2.0]})"), B(false), S(R"({"a":[1,2.0]}false)")},
      {"Coalesce", N(), I(2), I(2)},
      {"Coalesce", I(1), I(2), I(1)},
      {"Coalesce", N(), N(), N()},
      // Equality.
      {"Eq", N(), N(), N()},
      {"Ne", I(1), N(), N()},
      {"Eq", I(1), F(1.0), B(true)},
      {"Eq", F(0.1 + 0.2), F(0.3), B(true)},
      {"Eq", F(1e20), F(1e20 + 16384), B(false)},
      {"Eq", F(1e-17), F(2e-17), B(true)},
      {"Eq", F(kNaN), F(kNaN), B(false)},
      {"Eq", S("abc"), S("ABC"), B(false)},
      {"Eq", S("1.0"), I(1), B(true)},
      {"Eq", S("true"), B(true), B(true)},
      {"Eq", I(1), B(true), B(false)},
      {"Eq", Date("2024-01-02"), S("2024-01-02"), B(true)},
      {"Eq", D("1.50"), D("1.5"), B(true)},
      {"Eq", D("2"), I(2), B(true)},
      {"Eq", D("0.1"), F(0.1), B(true)},
      {"Eq", S("x"), I(1), B(false)},
      {"Ne", S("abc"), S("abd"), B(true)},
      // Order.
      {"Lt", S("10"), S("9"), B(true)},
      {"Lt", S("10"), I(9), B(false)},
      {"Lt", S("abc"), I(9), B(false)},
      {"Gte", S("abc"), I(9), B(false)},
      {"Gt", F(kNaN), I(1), B(false)},
      {"Lte", F(kNaN), I(1), B(false)},
      {"Lt", B(false), B(true), B(true)},
      {"Lt", Date("2024-01-02"), DT("2024-01-02T00:00:00Z"), B(true)},
      {"Lt", N(), I(1), N()},
      {"Gte", I(2), I(2), B(true)},
      {"Gte", I(1), I(2), B(false)},
      {"Gt", I(kMinInt), I(kMaxInt), B(false)},
      {"Lt", I(-1), I(0), B(true)},
      {"Lte", I(3), I(2), B(false)},
      {"Eq", I(kMinInt), I(kMinInt), B(true)},
      {"Eq", I(1), I(2), B(false)},
      {"Ne", I(1), I(1), B(false)},
      {"Ne", I(0), I(-1), B(true)},
      {"Lte", I(kMaxInt - 1), I(kMaxInt), B(true)},
      {"Gt", D("2.5"), I(2), B(true)},
      {"Lt", S(" 1 "), D("1.5"), B(true)},
      {"Lt", J("[1]"), J("[2]"), B(true)},
      {"Gt", S("b"), S("ab"), B(true)},
      {"Lt", S("ab"), S("abc"), B(true)},
      // Kleene logic: the result is Bool or Null, never an operand.
      {"And", B(false), N(), B(false)},
      {"And", N(), B(false), B(false)},
      {"And", B(true), N(), N()},
      {"And", N(), N(), N()},
      {"Or", N(), B(true), B(true)},
      {"Or", N(), B(false), N()},
      {"Or", B(false), B(false), B(false)},
      {"And", I(1), S("yes"), B(true)},
      {"And", S("0"), B(true), B(false)},
      {"Or", S("false"), F(kNaN), B(true)},
      {"And", F(-0.0), B(true), B(false)},
      {"Or", J("null"), B(false), B(true)},
  };
  for (const auto& c : cases) {
    // Several checks below run inside shared helpers, so the trace is what tells which row of the
    // table failed.
    SCOPED_TRACE(std::string(c.op) + " " + show(c.left) + " " + show(c.right));
    // The operands become fields of a row so that the compiler cannot see their values; this keeps
    // the operator itself in the compiled tree.
    plan::Row row = make_row({{"l", c.left}, {"r", c.right}});
    EvalContext ctx;
    ctx.add_input("row", row);
    expect_both(bin(c.op, fld("l"), fld("r")), ctx, c.expected);
    // The compiled node read in place and appended to a row's values gives the same.
    CompiledExpr from_fields = compile_expr(read(bin(c.op, fld("l"), fld("r"))));
    // The result is dereferenced, so this route hands out a place where the value lives rather
    // than a value of its own.
    EXPECT_TRUE(same_value(*eval_compiled_expr(from_fields, ctx), c.expected));
    std::vector<Value> appended;
    append_compiled_value(from_fields, ctx, appended);
    // Exactly one value must be added, and the assertion also guards the index on the next line.
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_TRUE(same_value(appended[0], c.expected)) << show(appended[0]);

    auto l = as_literal(c.left), r = as_literal(c.right);
    // Both operands must have a literal form, since one field read would keep the expression from
    // being constant.
    if (l && r) {
      Json folded = bin(c.op, lit(*l), lit(*r));
      CompiledExpr compiled = compile_expr(read(folded));
      // Compiling alone has to reduce the operator to a ConstExpr. The test stops here otherwise,
      // because the next line reads the value out of that node.
      ASSERT_TRUE(compiled.is<ConstExpr>());
      EXPECT_TRUE(same_value(compiled.as<ConstExpr>()->value, c.expected)) << show(compiled.as<ConstExpr>()->value);
      // The context is empty on purpose: with literals on both sides, neither evaluation may need
      // a row.
      expect_both(folded, EvalContext(), c.expected);
    }
  }
}

// Text is false by exact match only: "false" is false, but "False" and " 0" are true, since
// neither case nor spaces are smoothed over. NaN is true because it is not zero. A Json value is
// true whatever it holds, even null, and a Date is not parsed, so Date("x") is true as well.
TEST(Operators, Truth) {
  const std::pair<Value, bool> cases[] = {
      {N(), false},          {B(true), true},         {B(false), false},      {I(0), false},
      {I(-3), true},         {F(0.0), false},         {F(-0.0), false},       {F(kNaN), true},
      {D("0.00"), false},    {D("0.01"), true},       {S(""), false},         {S("0"), false},
      {S("false"), false},   {S("False"), true},      {S("FALSE"), true},     {S(" 0"), true},
      {Date("x"), true},     {DT("x"), true},         {J("null"), true},      {J("[]"), true},
  };
  for (const auto& [v, truth] : cases) EXPECT_EQ(value_is_truthy(v), truth) << show(v);
}

TEST(Operators, NumberReaders) {
  struct Case {
    Value v;
    // An empty optional means the value has no reading as that type, which differs from reading as
    // zero.
    std::optional<std::int64_t> as_int;
    std::optional<double> as_float;
  };
  // Reading a Float as Int cuts toward zero, 12.9 to 12 and -12.9 to -12, and stops at the ends of
  // the range: 9.3e18 is above the largest Int, about 9.22e18, and gives kMaxInt. A Decimal or a
  // text beyond the range gives nothing instead. Text must be a whole number to be read as Int, so
  // "1e3" has only a Float reading.
  const Case cases[] = {
      {N(), std::nullopt, std::nullopt},
      {B(true), 1, 1.0},
      {I(-5), -5, -5.0},
      {F(12.9), 12, 12.9},
      {F(-12.9), -12, -12.9},
      {F(kNaN), 0, std::nullopt},  // NaN float checked separately below
      {F(9.3e18), kMaxInt, 9.3e18},
      {F(-9.3e18), kMinInt, -9.3e18},
      {D("-7.9"), -7, -7.9},
      {D("79228162514264337593543950335"), std::nullopt, 79228162514264337593543950335.0},
      {S(" 42 "), 42, 42.0},
      {S("+7"), 7, 7.0},
      {S("12.5"), std::nullopt, 12.5},
      {S("1e3"), std::nullopt, 1000.0},
      {S("-"), std::nullopt, std::nullopt},
      {S(""), std::nullopt, std::nullopt},
      {S("9223372036854775808"), std::nullopt, 9223372036854775808.0},
      {S("1 2"), std::nullopt, std::nullopt},
      {S("\xC2\xA0" "5"), 5, 5.0},  // Unicode white space is trimmed
      {Date("2024-01-01"), std::nullopt, std::nullopt},
      {J("1"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_as_int(c.v), c.as_int) << show(c.v);
    // NaN never equals itself, so the plain comparison below would fail even on the right answer;
    // this branch asks for a value that is NaN.
    if (c.v.kind() == plan::ValueKind::Float && std::isnan(c.v.as_float())) {
      ASSERT_TRUE(value_as_float(c.v));
      EXPECT_TRUE(std::isnan(*value_as_float(c.v)));
    } else {
      EXPECT_EQ(value_as_float(c.v), c.as_float) << show(c.v);
    }
  }
  EXPECT_TRUE(std::isinf(*value_as_float(S("-Infinity"))));
  // numeric_as_float is stricter than value_as_float, which reads the same Bool as 1.0.
  EXPECT_FALSE(numeric_as_float(B(true)));
}

TEST(Operators, FloatToDecimalKeepsShortDigits) {
  struct Case {
    double d;
    const char* text;  // nullptr: none
  };
  // Fractions are kept to about fifteen significant digits, so 0.30000000000000004 becomes 0.3 and
  // 2/3 ends in a rounded 7. Large whole numbers keep the digits the double really holds, as 1e28
  // shows. A Decimal has at most 28 places, so 5e-28 survives while 1e-29 becomes 0, and a tiny
  // negative loses its sign. From 2^96, which is 79228162514264337593543950336, there is no
  // Decimal at all.
  const Case cases[] = {
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.3"},
      {2.0 / 3.0, "0.666666666666667"},
      {2.675, "2.675"},
      {-2.5, "-2.5"},
      {1.0, "1"},
      {1e28, "9999999999999999583119736832"},
      {4503599627370496.5, "4503599627370496"},
      {1e-29, "0"},
      {-1e-30, "0"},
      {5e-28, "0.0000000000000000000000000005"},
      {1e29, nullptr},
      {79228162514264337593543950336.0, nullptr},
      {kNaN, nullptr},
      {kInf, nullptr},
      {-kInf, nullptr},
  };
  for (const auto& c : cases) {
    auto d = float_to_decimal(c.d);
    if (!c.text) {
      EXPECT_FALSE(d) << c.d;
      continue;
    }
    ASSERT_TRUE(d) << c.d;
    // Comparing the text rather than the number also checks how many digits are written.
    EXPECT_EQ(d->to_text(), c.text) << c.d;
  }
}

TEST(Operators, Casts) {
  struct Case {
    Value v;
    const char* type;
    Value expected;
  };
  // Null becomes false as bool and a text as string, and stays Null for int, date and the other
  // types tried. Slashed dates are read day first, so 01/02/2024 is 1 February; 02/13/2024 is read
  // month first because there is no month 13. Days are checked against the calendar: 29 February
  // passes in 2024 and gives Null in 2023. Type names ignore case, as "Int" shows, but the text
  // "FALSE" cast to bool is true.
  const Case cases[] = {
      {N(), "bool", B(false)},
      {N(), "boolean", B(false)},
      {N(), "string", S("")},
      {N(), "text", S("")},
      {N(), "int", N()},
      {N(), "date", N()},
      {S(" 42 "), "int", I(42)},
      {S("4.2"), "int", N()},
      {F(4.9), "integer", I(4)},
      {F(-4.9), "int", I(-4)},
      {F(kNaN), "int", I(0)},
      {S("1e3"), "decimal", D("1000")},
      {S("1e3"), "int", N()},
      {S(" 2.50 "), "decimal", D("2.50")},
      {F(0.1), "decimal", D("0.1")},
      {F(1e29), "decimal", N()},
      {F(kNaN), "decimal", N()},
      {B(true), "decimal", N()},
      {S("inf"), "float", F(kInf)},
      {S(" -2.5 "), "float", F(-2.5)},
      {B(true), "float", F(1.0)},
      {D("2.5"), "float", F(2.5)},
      {S("x"), "float", N()},
      {Date("2024-01-01"), "float", N()},
      {S("yes"), "bool", B(true)},
      {S("FALSE"), "bool", B(true)},
      {S("false"), "bool", B(false)},
      {I(20240131), "date", Date("2024-01-31")},
      {S("31/12/2024"), "date", Date("2024-12-31")},
      {S("01/02/2024"), "date", Date("2024-02-01")},
      {S("02/13/2024"), "date", Date("2024-02-13")},
      {S("2024-1-5"), "date", Date("2024-01-05")},
      {S("2024/12/31"), "date", N()},
      {S("2024-02-30"), "date", N()},
      {S("2024-02-29"), "date", Date("2024-02-29")},
      {S("2023-02-29"), "date", N()},
      {DT("2024-01-02T10:00:00+00:00"), "date", N()},
      {Date("2024-01-02"), "date", Date("2024-01-02")},
      {F(1.5), "text", S("1.5")},
      {J(R"({"a":1})"), "string", S(R"({"a":1})")},
      {I(7), "Int", I(7)},
      {N(), "Integer", N()},
      {S("x"), "", S("x")},
  };
  for (const auto& c : cases) {
    Value got = cast_value(c.v, c.type);
    EXPECT_TRUE(same_value(got, c.expected)) << show(c.v) << " as " << c.type << ": " << show(got);
  }
}

TEST(Operators, SumValues) {
  struct Case {
    std::vector<Value> values;
    Value expected;
  };
  // The kind of the sum follows its members: Int alone stays Int and wraps, a Decimal or a text
  // with a fraction or exponent makes it Decimal, and one Float makes it Float wherever it stands,
  // as in 1.5 + 1.0 + 1 = 3.5. Members that are not numbers are passed over, including Bool, which
  // the number readers would take as 1. A Decimal sum out of range is Null.
  const Case cases[] = {
      {{}, I(0)},
      {{I(1), S(" 2 "), F(0.5)}, F(3.5)},
      {{I(1), S("2.5")}, D("3.5")},
      {{S("x"), N(), B(true), Date("2024-01-01"), J("[1]")}, I(0)},
      {{I(kMaxInt), I(1)}, I(kMinInt)},
      {{D("1.5"), I(1)}, D("2.5")},
      {{D("1.5"), F(1.0), I(1)}, F(3.5)},
      {{S("1e2"), I(1)}, D("101")},
      {{D("79228162514264337593543950335"), I(1)}, N()},
  };
  for (const auto& c : cases) {
    Value got = sum_values(c.values);
    EXPECT_TRUE(same_value(got, c.expected)) << show(got) << " expected " << show(c.expected);
  }
}

TEST(Operators, CompareForExprAndNumeric) {
  EXPECT_EQ(compare_for_expr(N(), N()), Ordering::Equal);
  // Here Null has a place in the order, below the other values tried and equal to itself, whereas
  // the Lt and Eq operators answer Null when an operand is Null.
  EXPECT_EQ(compare_for_expr(N(), I(-5)), Ordering::Less);
  EXPECT_EQ(compare_for_expr(S("a"), N()), Ordering::Greater);
  EXPECT_EQ(compare_for_expr(I(kMaxInt - 1), I(kMaxInt)), Ordering::Less);  // exact, not via doubles
  EXPECT_EQ(compare_for_expr(S("abc"), I(1)), Ordering::Unordered);
  EXPECT_EQ(compare_for_expr(B(true), B(false)), Ordering::Greater);
  EXPECT_EQ(compare_numeric(D("1.50"), D("1.5")), Ordering::Equal);
  EXPECT_EQ(compare_numeric(S("1e400"), I(1)), Ordering::Greater);  // too big for a Decimal: as floats
  EXPECT_EQ(compare_numeric(B(true), I(1)), Ordering::Unordered);
  // The same holds for equality: two Nulls are equal here, though the Eq operator gives Null for
  // them.
  EXPECT_TRUE(values_equal(N(), N()));
  EXPECT_FALSE(values_equal(N(), S("")));
  EXPECT_FALSE(values_equal(I(1), N()));
}

}  // namespace
}  // namespace velmora::expr

namespace velmora::expr {
namespace {

// A record kept as its text gives each member as its document would, found by the places its
// reader noted or by going over the text, and nothing for a key it does not hold.
TEST(Operators, MembersOfDocumentsKeptAsText) {
  // The text is chosen to mislead a search: a comma and an escaped quote inside a string, "price"
  // both at the top and inside "in", and a number, 2^64 - 1, that is too big for Int.
  const std::string_view text = R"({"id":7,"name":"a,\"b}","qty":-3,"price":1.25,"big":18446744073709551615,)"
                                R"("tags":["x",{"y":null}],"in":{"price":2},"on":true})";
  json::PlainCompactMembers members;
  // Checking the text also fills members, which the second way of keeping it needs.
  ASSERT_TRUE(json::is_plain_compact(text, members));
  const Value tree = Value::json(doc(text));
  for (const Value& kept : {Value::json_of_plain_compact(text), Value::json_of_plain_compact(text, &members)}) {
    // "pric" is the start of a real key and "off" is absent; neither may match anything.
    for (std::string_view key : {"id", "name", "qty", "price", "big", "tags", "in", "on", "pric", "off", ""}) {
      const Value got = json_member(kept, key);
      const Value expected = json_member(tree, key);
      EXPECT_EQ(got, expected) << key;
      // The written form is compared too, which would show a difference that equality of values
      // lets through.
      EXPECT_EQ(plan::value_to_text(got), plan::value_to_text(expected)) << key;
    }
    // A member taken out of kept text can itself be searched; the inner price is 2, not the outer
    // 1.25.
    EXPECT_EQ(json_member(json_member(kept, "in"), "price"), Value::integer(2));
  }
  EXPECT_EQ(json_member(Value::json_of_plain_compact("[1,2]"), "a"), Value());
}

// One lookup carried over records whose members move, vanish or change their length: the hint
// of where the member sat last only ever saves the search.
TEST(Operators, MemberHintFollowsRecordsOfChangingShapes) {
  // It is declared outside the loop so that each lookup starts from the place found in the record
  // before.
  json::PlainCompactHint hint;
  // The records put the old place to the test: "b" moves to the front, sits behind the longer
  // "bb", is missing, gives way in length to "bx", and appears inside "x" with 10 before the real
  // one with 11.
  for (std::string_view text : {R"({"a":1,"b":2})", R"({"b":3,"a":4})", R"({"bb":5,"b":6})", R"({"a":7})",
                                R"({"b":8,"bx":9})", R"({"x":{"b":10},"b":11})", R"({"b":12})", "{}"}) {
    json::PlainCompactMembers members;
    ASSERT_TRUE(json::is_plain_compact(text, members)) << text;
    const Value kept = Value::json_of_plain_compact(text, &members);
    EXPECT_EQ(json_member(kept, "b", &hint), json_member(Value::json(doc(text)), "b")) << text;
  }
}

}  // namespace
}  // namespace velmora::expr
