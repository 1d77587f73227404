// One table of expressions in plan JSON, each evaluated through the compiled path and the
// interpreter against the same rows and lane variables.
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <re2/re2.h>

#include "expr/sequence_hook.h"
#include "expr_test_support.h"

namespace velmora::expr {
namespace {

using namespace testing;

// Gives each test a fresh row, a set of variables and a context over both. ctx_ is declared last
// and so destroyed first, before the row and the variables it was set up with.
class ExpressionTable : public ::testing::Test {
 protected:
  ExpressionTable() {
    // The fields cover the kinds and edge cases the tables need: "min" is the smallest Int,
    // "mixed" holds numbers beside a text, "nulls" ends in a null element, and "objtext" is a
    // String that merely looks like the document in "obj". No field is called "missing", so that
    // name can stand for an absent one.
    row_ = make_row({
        {"i", I(7)},
        {"f", F(2.5)},
        {"s", S("hello")},
        {"nul", N()},
        {"d", D("2.345")},
        {"j", J("[1, 2, 3]")},
        {"mixed", J(R"([1, 2.5, "a"])")},
        {"nulls", J("[1, null]")},
        {"empty", J("[]")},
        {"obj", J(R"({"a": 1, "n": null, "arr": [1]})")},
        {"objtext", S(R"({"a": 1})")},
        {"name_a", S("a")},
        {"min", I(kMinInt)},
        {"day", Date("2024-01-31")},
    });
    // The names are chosen for lookups by something other than plain text: var(1) finds the
    // variable named "1", and var of a Null finds the one with the empty name.
    variables_.emplace("a", S("variable a"));
    variables_.emplace("1", S("variable 1"));
    variables_.emplace("", S("empty name"));
    ctx_ = EvalContext(&variables_);
    ctx_.add_input("row", row_);
  }

  plan::Row row_;
  Variables variables_;
  EvalContext ctx_;
};

// An expression of a shape a row kernel takes gives the same value read straight from the row,
// appended to a list with room (made where it stays) and to a full one (made, then moved in).
void expect_kernel(const Json& tree, const plan::Row& row, const Value& expected) {
  // Kept in a named local so that the compiled expression lives as long as the kernel made from
  // it.
  const CompiledExpr compiled = compile_expr(read(tree));
  std::optional<RowKernel> kernel = RowKernel::of(compiled);
  // A tree without a kernel passes silently here, which lets the tables mix all shapes. Which
  // shapes must have one is pinned separately, in the RowKernels tests.
  if (!kernel) return;
  for (const bool room : {true, false}) {
    // The first element is there to be preserved: appending to a full list makes the vector move
    // its contents, and both the old and the new value are checked afterwards.
    std::vector<Value> values{S("kept")};
    // Capacity for two leaves a free slot after "kept", so this append needs no reallocation.
    if (room) values.reserve(2);
    kernel->append(row, values);
    // A fatal assertion leaves only this helper, so the calling test goes on to its next entry. It
    // also guards the access to values[1] below.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(same_value(values[0], S("kept")) && same_value(values[1], expected))
        << json::to_compact(tree) << (room ? " (room)" : " (full)") << "\n  kernel: " << show(values[1]);
  }
}

// Literals in the table reach the evaluator as JSON values, so the C++ type of an argument decides
// the kind: lit(1) is an Int and lit(1.0) a Float. That matters for several results. nullif(1,
// 1.0) is Null because the two compare equal across kinds, while max(1, 1.0) gives the Float and
// min(1, 1.0) the Int, so a tie does not erase the kind of the value chosen.
TEST_F(ExpressionTable, CoreFunctionsAndForms) {
  // The concat entries sit on a boundary of 64 bytes. The smallest Int takes 20 characters,
  // "hello" 5 and the date 10, so 29 filler letters make exactly 64 and 30 make 65. Elsewhere, sum
  // over "mixed" adds 1 and 2.5 and passes over the text, giving 3.5, and the nested map over "j"
  // multiplies each element by 1 + 2 + 3, giving 6, 12 and 18. The date cast first computes 7 +
  // 20240124 = 20240131, which reads as 2024-01-31.
  const std::pair<Json, Value> cases[] = {
      // Conditions and null handling.
      {fn("if", {lit(true), lit(1), lit(2)}), I(1)},
      {fn("IIF", {lit(nullptr), lit(1), lit(2)}), I(2)},
      {fn("if", {lit("0"), lit("a"), lit("b")}), S("b")},
      {fn("if", {lit(1)}), N()},
      {fn("coalesce", {lit(nullptr), lit(nullptr)}), N()},
      {fn("coalesce", {lit(nullptr), lit(0), lit(1)}), I(0)},
      {fn("ifnull", {fld("nul"), fld("obj")}), J(R"({"a": 1, "n": null, "arr": [1]})")},
      {fn("nvl", {fld("nul"), lit("x")}), S("x")},
      {fn("nullif", {lit(1), lit(1.0)}), N()},
      {fn("nullif", {lit(nullptr), lit(nullptr)}), N()},
      {fn("nullif", {lit(1), lit(2)}), I(1)},
      {fn("nullif", {lit(5)}), I(5)},
      // Conversions.
      {fn("bool", {lit("false")}), B(false)},
      {fn("to_bool", {lit("FALSE")}), B(true)},
      {fn("bool", {lit(" 0")}), B(true)},
      {fn("bool", {lit(0.0)}), B(false)},
      {fn("bool", {}), B(false)},
      {fn("to_int", {lit("12.5")}), N()},
      {fn("to_int", {lit(12.9)}), I(12)},
      {fn("to_int", {lit(-12.9)}), I(-12)},
      {fn("int", {lit(true)}), I(1)},
      {fn("int", {fld("d")}), I(2)},
      {fn("float", {lit("2.5")}), F(2.5)},
      {fn("to_float", {lit(true)}), F(1.0)},
      {fn("float", {lit("x")}), N()},
      {fn("str", {lit(nullptr)}), S("")},
      {fn("to_string", {fld("f")}), S("2.5")},
      {fn("str", {fld("j")}), S("[1,2,3]")},
      {fn("is_empty", {lit(nullptr)}), B(true)},
      {fn("is_empty", {}), B(true)},
      {fn("is_empty", {lit(" \t")}), B(true)},
      {fn("is_empty", {fld("empty")}), B(true)},
      {fn("is_empty", {fld("obj")}), B(false)},
      {fn("is_empty", {lit(0)}), B(false)},
      // Text, counted in characters.
      {fn("length", {lit("été")}), I(3)},
      {fn("len", {lit(nullptr)}), I(0)},
      {fn("length", {fld("j")}), I(3)},
      {fn("length", {fld("obj")}), I(3)},
      {fn("length", {lit(1234)}), I(4)},
      {fn("SUBSTR", {lit("hello"), lit(1), lit(3)}), S("ell")},
      {fn("substr", {lit("hello"), lit(-2)}), S("hello")},
      {fn("substr", {lit("hello"), lit(9)}), S("")},
      {fn("substring", {lit("été"), lit(1)}), S("té")},
      {fn("substr", {lit("hello"), lit(1), lit("x")}), S("ello")},
      {fn("substr", {lit("hello"), lit(1), lit(-1)}), S("")},
      {fn("substr", {lit("hello"), lit(3), lit(10)}), S("lo")},
      {fn("left", {lit("abc"), lit(-1)}), S("")},
      {fn("left", {lit("été"), lit(2)}), S("ét")},
      {fn("right", {lit("abc"), lit("x")}), S("")},
      {fn("right", {lit("abc"), lit(10)}), S("abc")},
      {fn("right", {lit("héllo"), lit(4)}), S("éllo")},
      {fn("lpad", {lit("7"), lit(3), lit("0")}), S("007")},
      {fn("pad_left", {lit("7"), lit(3), lit("")}), S("  7")},
      {fn("lpad", {lit("1234"), lit(3), lit("0")}), S("1234")},
      {fn("rpad", {lit("ab"), lit(4), lit("xyz")}), S("abxx")},
      {fn("pad_right", {lit("a"), lit(3), lit("é")}), S("aéé")},
      {fn("lpad", {lit("a"), lit(1000000000000)}), N()},
      {fn("trim", {lit("\xC2\xA0 a b \t")}), S("a b")},
      {fn("ltrim", {lit("  a ")}), S("a ")},
      {fn("rtrim", {lit("  a ")}), S("  a")},
      {fn("upper", {lit(nullptr)}), S("")},
      {fn("upper", {lit("straße")}), S("STRASSE")},
      {fn("lower", {lit("ÄBC")}), S("äbc")},
      {fn("concat", {lit("a"), lit(nullptr), lit("b"), lit(1.5)}), S("ab1.5")},
      {fn("concat", {}), S("")},
      // Texts and Ints around 64 bytes, then kinds written otherwise.
      {fn("concat", {lit(std::string(60, 'a')), lit(1234567890123), lit("z")}), S(std::string(60, 'a') + "1234567890123z")},
      {fn("concat", {lit(std::string(64, 'b')), lit(""), lit(nullptr), lit(-1)}), S(std::string(64, 'b') + "-1")},
      {fn("concat", {lit(std::string(45, 'c')), lit(kMinInt), lit(kMaxInt)}),
       S(std::string(45, 'c') + "-92233720368547758089223372036854775807")},
      {fn("concat", {lit(std::string(70, 'd')), lit(5)}), S(std::string(70, 'd') + "5")},
      // Ints on both sides of a change in their count of digits.
      {fn("concat", {lit(0), lit("|"), lit(9), lit("|"), lit(10), lit("|"), lit(99), lit("|"), lit(100), lit("|"),
                     lit(999999999999999999), lit("|"), lit(1000000000000000000), lit("|"), lit(-10), lit("|"),
                     lit(-9)}),
       S("0|9|10|99|100|999999999999999999|1000000000000000000|-10|-9")},
      {fn("concat", {lit("x"), lit(true), lit(7), lit(2.5), lit(nullptr), lit("y")}), S("xtrue72.5y")},
      // Parts read from the row: texts, Ints, Nulls and a date, then kinds written otherwise, and
      // more parts than are measured up front.
      {fn("concat", {fld("s"), lit(" "), fld("i"), fld("nul"), fld("min"), fld("day")}),
       S("hello 7-92233720368547758082024-01-31")},
      {fn("concat", {fld("nul"), fld("nul")}), S("")},
      // Read from the row too, the text 64 bytes long and one more.
      {fn("concat", {lit(std::string(63, 'e')), fld("i")}), S(std::string(63, 'e') + "7")},
      {fn("concat", {lit(std::string(64, 'e')), fld("i")}), S(std::string(64, 'e') + "7")},
      {fn("concat", {fld("min"), lit(std::string(29, 'f')), fld("s"), fld("nul"), fld("day")}),
       S("-9223372036854775808" + std::string(29, 'f') + "hello2024-01-31")},
      {fn("concat", {fld("min"), lit(std::string(30, 'f')), fld("s"), fld("nul"), fld("day")}),
       S("-9223372036854775808" + std::string(30, 'f') + "hello2024-01-31")},
      {fn("concat", {fld("i"), fld("d"), fld("f"), fld("s")}), S("72.3452.5hello")},
      {fn("concat", {lit("a"), fld("i"), lit("b"), fld("i"), lit("c"), fld("i"), lit("d")}), S("a7b7c7d")},
      {fn("concat", {fld("s"), fn("upper", {fld("s")})}), S("helloHELLO")},
      {fn("concat_ws", {lit("-"), lit("a"), lit(nullptr), lit("b")}), S("a-b")},
      {fn("concat_ws", {}), S("")},
      {fn("concat_ws", {lit(", ")}), S("")},
      {fn("replace", {lit("ab"), lit(""), lit("-")}), S("-a-b-")},
      {fn("replace", {lit("aaa"), lit("aa"), lit("b")}), S("ba")},
      {fn("replace", {lit("été"), lit("é"), lit("e")}), S("ete")},
      {fn("contains", {fld("j"), lit(2.0)}), B(true)},
      {fn("contains", {fld("j"), lit("2")}), B(true)},
      {fn("contains", {fld("j"), lit(4)}), B(false)},
      {fn("contains", {lit("abc"), lit("")}), B(true)},
      {fn("contains", {lit("abc"), lit("d")}), B(false)},
      {fn("starts_with", {lit("abc"), lit("ab")}), B(true)},
      {fn("ends_with", {lit("abc"), lit("ab")}), B(false)},
      {fn("regex_match", {lit("abc"), lit("[")}), N()},
      {fn("regex_match", {lit("abc"), lit("b")}), B(true)},
      {fn("regex_match", {lit("été"), lit("^\\w+$")}), B(true)},
      {fn("regex_match", {lit("abc"), lit("^b")}), B(false)},
      // Numbers.
      {fn("abs", {lit(nullptr)}), F(0.0)},
      {fn("abs", {fld("min")}), I(kMinInt)},
      {fn("abs", {lit(-5)}), I(5)},
      {fn("abs", {lit(-2.5)}), F(2.5)},
      {fn("abs", {lit("-3")}), F(3.0)},
      {fn("abs", {fld("d")}), F(2.345)},
      {fn("pow", {lit(2), lit(10)}), F(1024.0)},
      {fn("power", {lit(nullptr), lit(nullptr)}), F(1.0)},
      {fn("sqrt", {lit(4)}), F(2.0)},
      {fn("sqrt", {lit(-1)}), F(kNaN)},
      {fn("sqrt", {lit("x")}), N()},
      {fn("floor", {lit(2.5)}), I(2)},
      {fn("ceil", {lit("2.1")}), I(3)},
      {fn("floor", {lit("x")}), N()},
      {fn("floor", {lit(1e300)}), I(kMaxInt)},
      {fn("ceil", {lit(true)}), I(1)},
      {fn("round", {lit(2.5)}), F(3.0)},
      {fn("round", {lit(-2.5)}), F(-3.0)},
      {fn("round", {lit(1234.5678), lit(-2)}), F(1200.0)},
      {fn("round", {lit(1.005), lit(1)}), F(1.0)},
      {fn("round", {fld("d"), lit(2)}), D("2.35")},
      {fn("round", {fld("d")}), D("2")},
      {fn("round", {fld("d"), lit(-1)}), F(0.0)},
      {fn("round", {lit(7)}), F(7.0)},
      {fn("round", {lit("x")}), N()},
      {fn("min", {lit(3), lit(nullptr), lit(1)}), I(1)},
      {fn("max", {lit(1), lit(1.0)}), F(1.0)},
      {fn("min", {lit(1), lit(1.0)}), I(1)},
      {fn("max", {}), N()},
      {fn("min", {lit(nullptr)}), N()},
      {fn("max", {fld("j")}), I(3)},
      {fn("min", {fld("mixed")}), I(1)},
      {fn("max", {lit("a"), lit("b")}), S("b")},
      // var, matched without regard to ASCII case, and its dynamic form.
      {fn("var", {lit("a")}), S("variable a")},
      {fn("VAR", {lit("a")}), S("variable a")},
      {fn("Var", {lit("a"), lit("b")}), S("variable a")},
      {fn("var", {lit(1)}), S("variable 1")},
      {fn("var", {}), N()},
      {fn("var", {fld("nul")}), S("empty name")},
      {fn("var", {fld("name_a")}), S("variable a")},
      {fn("var", {lit("missing")}), N()},
      // Lambda functions.
      {fn("filter", {fld("j"), lambda("x", bin("Gt", arg("x"), lit(1)))}), J("[2, 3]")},
      {fn("map", {fld("mixed"), lambda("x", bin("Mul", arg("x"), lit(2)))}), J("[2, 5.0, null]")},
      {fn("count", {fld("empty"), lambda("x", arg("x"))}), I(0)},
      {fn("any", {fld("empty"), lambda("x", arg("x"))}), B(false)},
      {fn("all", {fld("empty"), lambda("x", arg("x"))}), B(true)},
      {fn("sum", {fld("empty"), lambda("x", arg("x"))}), I(0)},
      {fn("all", {fld("nulls"), lambda("x", arg("x"))}), B(false)},
      {fn("any", {fld("s"), lambda("x", arg("x"))}), N()},
      {fn("count", {fld("j"), lambda("x", bin("Gte", arg("x"), lit(2)))}), I(2)},
      {fn("sum", {fld("mixed"), lambda("x", arg("x"))}), F(3.5)},
      {fn("sum", {fld("j"), lambda("x", bin("Mul", arg("x"), fld("i")))}), I(42)},
      {fn("map", {fld("objtext"), lambda("x", arg("x"))}), N()},
      {fn("all", {fld("j"), lambda("x", fn("any", {fld("j"), lambda("y", bin("Eq", arg("y"), arg("x")))}))}), B(true)},
      {fn("map", {fld("j"), lambda("x", fn("map", {fld("j"), lambda("x", arg("x"))}))}),
       J("[[1,2,3],[1,2,3],[1,2,3]]")},
      {fn("map", {fld("j"), lambda("x", fn("sum", {fld("j"), lambda("y", bin("Mul", arg("x"), arg("y")))}))}),
       J("[6, 12, 18]")},
      {arg("x"), N()},
      {fn("lambda", {lit("x"), lit(1)}), N()},
      // CaseWhen, FieldAccess, IsNull, Coalesce, Neg, Not.
      {Json::array({"CaseWhen",
                    Json::array({Json::array({lit(nullptr), lit(1)}), Json::array({lit(0), lit(2)}),
                                 Json::array({lit("x"), lit(3)})}),
                    lit(4)}),
       I(3)},
      {Json::array({"CaseWhen", Json::array({Json::array({lit(false), lit(1)})}), nullptr}), N()},
      {Json::array({"CaseWhen", Json::array(), fld("i")}), I(7)},
      {Json::array({"FieldAccess", fld("obj"), "a"}), I(1)},
      {Json::array({"FieldAccess", fld("obj"), "n"}), N()},
      {Json::array({"FieldAccess", fld("obj"), "arr"}), J("[1]")},
      {Json::array({"FieldAccess", fld("obj"), "zz"}), N()},
      {Json::array({"FieldAccess", fld("objtext"), "a"}), N()},
      {Json::array({"FieldAccess", fld("j"), "0"}), N()},
      {Json::array({"IsNull", fld("nul")}), B(true)},
      {Json::array({"IsNull", fld("missing")}), B(true)},
      {Json::array({"IsNull", Json::array({"FieldAccess", fld("obj"), "n"})}), B(true)},
      {Json::array({"IsNotNull", lit(nullptr)}), B(false)},
      {Json::array({"IsNotNull", fld("obj")}), B(true)},
      {Json::array({"Coalesce", Json::array({lit(nullptr), fld("i"), lit(1)})}), I(7)},
      {Json::array({"Coalesce", Json::array()}), N()},
      {un("Neg", fld("min")), I(kMinInt)},
      {un("Neg", fld("f")), F(-2.5)},
      {un("Neg", lit(0.0)), F(-0.0)},
      {un("Neg", fld("d")), N()},
      {un("Neg", lit("1")), N()},
      {un("Not", lit(nullptr)), N()},
      {un("Not", lit("false")), B(true)},
      {un("Not", fld("s")), B(false)},
      // Casts over fields and literals; references to inputs and fields that are not there.
      {cast(fld("s"), "int"), N()},
      {cast(lit("2024-02-30"), "date"), N()},
      {cast(bin("Add", fld("i"), lit(20240124)), "date"), Date("2024-01-31")},
      {cast(lit(5), "Integer"), I(5)},
      {cast(fld("f"), "decimal"), D("2.5")},
      {ref("nope", "i"), N()},
      {ref("row", "nope"), N()},
      {ref("row", "i"), I(7)},
      // A typical mapping: arithmetic over fields and a text function.
      {bin("Concat", fn("upper", {fld("s")}), cast(bin("Mul", fld("i"), fld("f")), "string")), S("HELLO17.5")},
  };
  // Each entry is checked along four routes: compiled, interpreted, through a row kernel where the
  // shape has one, and appended to a list.
  for (const auto& [tree, expected] : cases) {
    expect_both(tree, ctx_, expected);
    // The kernel gets the row itself rather than the context, so a field has to resolve to the
    // same value without any input lookup.
    expect_kernel(tree, row_, expected);
    // Appended to a row's values, a result is made where it stays: the same value.
    std::vector<Value> values{S("kept")};
    // Room for the second value is reserved up front, so the append does not have to grow the
    // vector; the full list is tried only for kernels, in expect_kernel.
    values.reserve(2);
    // The compiled expression is a temporary that lives until the end of this statement, so the
    // appended value is inspected after its expression is gone.
    append_compiled_value(compile_expr(read(tree)), ctx_, values);
    ASSERT_EQ(values.size(), 2u);
    // The earlier element is compared too, since writing in place must not disturb what the list
    // already holds.
    EXPECT_TRUE(same_value(values[0], S("kept")) && same_value(values[1], expected))
        << json::to_compact(tree) << "\n  appended: " << show(values[1]);
  }
}

// Overflow has two outcomes here. Add, Sub and Mul wrap in two's complement, while Div and Mod
// give Null where the machine operation has no result: a zero divisor, or the smallest Int by -1,
// whose quotient would be one more than the largest Int. Mod of the smallest Int by -1 is Null as
// well, although the remainder would mathematically be 0.
TEST_F(ExpressionTable, IntArithmeticWrapsAndRefusesWhatHasNoInt) {
  // Evaluates to -7. Division truncates toward zero, so -7 by 2 gives -3 and not -4, and the
  // matching remainder keeps the minus sign: -7 by 3 leaves -1.
  const Json negative = un("Neg", fld("i"));
  // Worked values: the largest Int plus 7 steps over the top to the smallest and then six further,
  // hence kMinInt + 6. The smallest Int times 2 is -2^64, whose low 64 bits are all zero. The
  // smallest Int ends in the digits 5808, so its remainder by 10000 is -5808. With a Float on
  // either side the result is a Float: 7 by 2.5 leaves 2.0.
  const std::pair<Json, Value> cases[] = {
      // The remainder keeps the left operand's sign; by 0, and of the smallest Int by -1, Null.
      {bin("Mod", fld("i"), lit(3)), I(1)},
      {bin("Mod", fld("i"), lit(-3)), I(1)},
      {bin("Mod", negative, lit(3)), I(-1)},
      {bin("Mod", negative, lit(-3)), I(-1)},
      {bin("Mod", fld("i"), lit(-1)), I(0)},
      {bin("Mod", fld("min"), lit(10000)), I(-5808)},
      {bin("Mod", fld("i"), lit(0)), N()},
      {bin("Mod", fld("min"), lit(-1)), N()},
      {bin("Mod", fld("min"), fld("min")), I(0)},
      {bin("Div", fld("min"), lit(-1)), N()},
      {bin("Div", negative, lit(2)), I(-3)},
      {bin("Div", fld("i"), lit(0)), N()},
      // Sums and products wrap around.
      {bin("Add", lit(kMaxInt), fld("i")), I(kMinInt + 6)},
      {bin("Sub", fld("min"), lit(1)), I(kMaxInt)},
      {bin("Mul", fld("min"), lit(2)), I(0)},
      {bin("Mul", fld("i"), lit(-2)), I(-14)},
      // Other kinds on either side keep their own rules.
      {bin("Mod", fld("f"), lit(2)), F(0.5)},
      {bin("Mod", fld("i"), lit(2.5)), F(2.0)},
      {bin("Mod", fld("d"), lit(1)), D("0.345")},
      {bin("Mod", fld("s"), lit(2)), N()},
      {bin("Mod", fld("nul"), lit(2)), N()},
      {bin("Add", fld("s"), lit(1)), S("hello1")},
      {bin("Lt", fld("i"), lit(8)), B(true)},
      // Every comparison of two Ints gives a Bool, true or false.
      {bin("Eq", fld("i"), lit(7)), B(true)},
      {bin("Ne", fld("i"), lit(7)), B(false)},
      {bin("Lte", fld("min"), fld("i")), B(true)},
      {bin("Gt", fld("min"), lit(0)), B(false)},
      {bin("Gte", fld("i"), fld("i")), B(true)},
      {bin("Lt", fld("i"), fld("min")), B(false)},
  };
  for (const auto& [tree, expected] : cases) {
    // These trees are also compared with the kernel's result below, so wrapping and the Null cases
    // have to agree in all three implementations.
    expect_both(tree, ctx_, expected);
    expect_kernel(tree, row_, expected);
  }
}

// The clock moves between runs, so only the kind and the written form of the results can be
// checked, not their value.
TEST_F(ExpressionTable, ClockFunctions) {
  for (const char* name : {"now", "current_timestamp"}) {
    // The two paths read the clock at separate moments and may differ, so each result is matched
    // against the pattern and never against the other.
    BothResults r = eval_both(fn(name, {}), ctx_);
    for (const Value& v : {r.compiled, r.interpreted}) {
      // Has to be fatal: the lines below dereference the text payload, which is expected of a
      // DateTime.
      ASSERT_EQ(v.kind(), plan::ValueKind::DateTime);
      // FullMatch anchors the pattern at both ends. The fraction may be absent or have 3, 6 or 9
      // digits, and the offset is always written as +00:00, never as Z.
      EXPECT_TRUE(RE2::FullMatch(*v.text_payload(),
                                 R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))
          << *v.text_payload();
    }
  }
  // The second name is in upper case, so this also covers the matching of function names without
  // regard to case.
  for (const char* name : {"today", "CURRENT_DATE"}) {
    BothResults r = eval_both(fn(name, {}), ctx_);
    ASSERT_EQ(r.compiled.kind(), plan::ValueKind::Date);
    EXPECT_TRUE(RE2::FullMatch(*r.compiled.text_payload(), R"(\d{4}-\d\d-\d\d)"));
  }
}

// An unknown function is no error for the caller: the expression still compiles and yields Null,
// and the report goes to stderr under the lower-cased name.
TEST_F(ExpressionTable, UnknownFunctionsAreReportedPerCall) {
  ::testing::internal::CaptureStderr();
  BothResults r = eval_both(fn("NO_SUCH_Fn", {lit(1)}), ctx_);
  // Ends the capture before the expectations run, so their own failure output is not swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.compiled.is_null());
  EXPECT_TRUE(r.interpreted.is_null());
  // Comparing the whole captured text also limits the count: reading, compiling and the two
  // evaluations together write exactly two lines.
  EXPECT_EQ(err,
            "[engine/expr] function 'no_such_fn' not implemented\n"
            "[engine/expr] function 'no_such_fn' not implemented\n");
}

// Counts the calls that reach the lane's counters.
class CountingSequences : public SequenceFunctions {
 public:
  // The arguments are ignored, so the sequence name passed to next plays no part in the count. Any
  // other function gives Null and leaves the count alone.
  plan::Value call(std::string_view name, const std::vector<plan::Value>&) override {
    // Incremented before use, so the first call gives 1; the first case of the test below compares
    // with that.
    if (name == "next") return plan::Value::integer(++next_calls);
    return plan::Value();
  }
  // Public so that the test can read it and set it back to zero between the two evaluations.
  int next_calls = 0;
};

// Both paths must agree on the value but not on side effects. When the left operand of And or Or
// already decides, the compiled path skips the right one, while the interpreter still evaluates
// it. Coalesce and CaseWhen leave unreached branches alone in both, and the function form of if
// evaluates all its arguments in both. Moving work between operands can therefore change how far a
// counter advances even though the result stays the same.
TEST_F(ExpressionTable, ShortCircuitDecidesWhetherCountersAdvance) {
  struct Case {
    Json tree;
    Value expected;
    // Expected counts are kept per path, because the difference between them is part of the
    // behaviour being pinned.
    int compiled_calls;
    int interpreted_calls;
  };
  // One call to the counter, copied into each tree below; its place in the tree decides whether it
  // runs.
  const Json next = fn("next", {lit("c")});
  // A Null on the left does not decide, so the right side runs in both paths: Null and (1 = 1)
  // stays Null, and Null or 1 is true. In the any case the first element, 1, already satisfies the
  // lambda. The interpreter's count of 1 shows that it evaluates the right operand for that
  // element but then stops, as visiting all three would count 3.
  const Case cases[] = {
      {bin("And", fld("nul"), bin("Eq", next, lit(1))), N(), 1, 1},
      {bin("And", un("Not", fld("i")), next), B(false), 0, 1},
      {bin("Or", fld("i"), next), B(true), 0, 1},
      {bin("Or", fld("nul"), next), B(true), 1, 1},
      {Json::array({"Coalesce", Json::array({fld("nul"), lit(1), next})}), I(1), 0, 0},
      {Json::array({"CaseWhen", Json::array({Json::array({lit(false), next})}), lit(2)}), I(2), 0, 0},
      {fn("any", {fld("j"), lambda("x", bin("Or", bin("Eq", arg("x"), lit(1)), next))}), B(true), 0, 1},
      {fn("if", {lit(true), lit(1), next}), I(1), 1, 1},
  };
  for (const auto& c : cases) {
    // A new counter for each case, so that no count carries over from the case before.
    CountingSequences counters;
    // Installs the counter for the rest of this iteration. It is declared after the counter, so it
    // is destroyed first and the hook never outlives the object it points to.
    SequenceHookScope scope(&counters);
    // The steps of eval_both are written out here because the count has to be read and cleared
    // between the two evaluations.
    ExprNode node = read(c.tree);
    CompiledExpr compiled = compile_expr(node);
    EXPECT_TRUE(same_value(eval_compiled_owned(compiled, ctx_), c.expected)) << json::to_compact(c.tree);
    EXPECT_EQ(counters.next_calls, c.compiled_calls) << json::to_compact(c.tree);
    // The interpreter must start from the same state: without this its first next would give 2 in
    // the first case, and the comparison with 1 would be false.
    counters.next_calls = 0;
    EXPECT_TRUE(same_value(eval_expr_node(node, ctx_), c.expected)) << json::to_compact(c.tree);
    EXPECT_EQ(counters.next_calls, c.interpreted_calls) << json::to_compact(c.tree);
  }
  // Without an installed hook, next gives 1 and the other counter functions Null.
  expect_both(fn("NEXT", {lit("c")}), ctx_, I(1));
  expect_both(fn("current", {lit("c")}), ctx_, N());
  expect_both(fn("reset", {lit("c")}), ctx_, N());
}

// The order that the cases pin is: the last input named "__transforms__", the last named "row",
// the main input, and then the others by ascending name. The search goes on past an input that
// lacks the field.
TEST(ExpressionInputs, PlainFieldNamesSearchInputsInOrder) {
  // Field "a" has a different value in each row that holds it, so the value alone tells which
  // input answered: 1 for "row", 2 for "x", 3 for "b", and 9 for the lambda row.
  plan::Row row = make_row({{"a", I(1)}});
  plan::Row x = make_row({{"a", I(2)}, {"only_x", S("x")}});
  plan::Row b = make_row({{"a", I(3)}});
  plan::Row transforms = make_row({{"t", S("t")}});
  plan::Row lambda_row = make_row({{"a", I(9)}, {"l", I(9)}});
  struct Case {
    // Listed in the order of adding, which differs from the search order in several cases and
    // decides which of two equal names counts.
    std::vector<std::pair<std::string, const plan::Row*>> inputs;
    // Empty means no main input. That is a different case from a name that matches no input,
    // though both fall back to the order by name.
    std::optional<std::string> main;
    const char* field;
    Value expected;
  };
  // Taking "x" and "b" with no main input, "b" sorts first and gives 3; making "x" the main input
  // turns that into 2. Adding "row" gives 1 whatever the main input is. In the case with six
  // inputs only "z" and "y" have the field, and "y" answers with 3 although it was added later.
  const Case cases[] = {
      {{{"row", &row}, {"x", &x}, {"b", &b}}, std::nullopt, "a", I(1)},
      {{{"row", &row}, {"x", &x}, {"b", &b}}, "x", "a", I(1)},
      {{{"x", &x}, {"b", &b}}, std::nullopt, "a", I(3)},
      {{{"x", &x}, {"b", &b}}, "x", "a", I(2)},
      {{{"b", &b}, {"x", &x}}, std::nullopt, "only_x", S("x")},
      // Without "row" the main input is searched first; a field it lacks is still found after it.
      {{{"b", &b}, {"x", &x}}, "b", "a", I(3)},
      {{{"b", &b}, {"x", &x}}, "b", "only_x", S("x")},
      {{{"x", &x}, {"b", &b}}, "missing", "a", I(3)},
      {{{"x", &x}, {"__transforms__", &b}}, "x", "a", I(3)},
      {{{"row", &row}, {"__transforms__", &transforms}}, std::nullopt, "t", S("t")},
      {{{"row", &row}, {"__transforms__", &x}}, std::nullopt, "a", I(2)},
      // The later of two inputs with one name is the only one consulted.
      {{{"row", &row}, {"row", &transforms}}, std::nullopt, "a", N()},
      // The lambda row is never searched by a plain name.
      {{{"__lambda", &lambda_row}}, std::nullopt, "l", N()},
      {{{"__lambda", &lambda_row}, {"b", &b}}, std::nullopt, "a", I(3)},
      // More inputs than are held inline.
      {{{"e", &transforms}, {"d", &transforms}, {"c", &transforms}, {"z", &x}, {"y", &b}, {"b", &transforms}},
       std::nullopt,
       "a",
       I(3)},
      {{}, std::nullopt, "a", N()},
  };
  for (const auto& c : cases) {
    // No variables are needed, since the trees are plain field names. The main name is passed as a
    // view into the case, which outlives the context.
    EvalContext ctx(nullptr, c.main ? std::optional<std::string_view>(*c.main) : std::nullopt);
    // Added one by one in the listed order, since a repeated name takes the place of the earlier
    // one in the search.
    for (const auto& [name, r] : c.inputs) ctx.add_input(name, *r);
    expect_both(fld(c.field), ctx, c.expected);
    // Names fixed, the main input is found once instead of by name: the same value.
    ctx.fix_layout();
    // The same tree is evaluated again on the same context, so only the fixed layout differs
    // between the two checks.
    expect_both(fld(c.field), ctx, c.expected);
  }
}

// Fixing the layout freezes the names, not the rows or the choice of main input. Both may change
// afterwards, and the next lookup has to see the change rather than a position or row remembered
// from before.
TEST(ExpressionInputs, AFixedLayoutFollowsItsMainInputAndItsRows) {
  plan::Row x = make_row({{"a", I(2)}});
  plan::Row other_x = make_row({{"a", I(4)}});
  plan::Row b = make_row({{"a", I(3)}});
  EvalContext ctx(nullptr, std::string_view("x"));
  // The order of adding gives the positions used by rebind_input below: "x" is 0 and "b" is 1.
  ctx.add_input("x", x);
  ctx.add_input("b", b);
  ctx.fix_layout();
  expect_both(fld("a"), ctx, I(2));
  // Replaces the row behind the main input under an unchanged name; a stale row would still give
  // 2.
  ctx.rebind_input(0, other_x);
  expect_both(fld("a"), ctx, I(4));
  // Chooses another main input after the layout was fixed. "b" still has its original row, hence
  // 3.
  ctx.set_main_input(std::string_view("b"));
  expect_both(fld("a"), ctx, I(3));
  // No main input: the inputs by ascending name, "b" first.
  ctx.set_main_input(std::nullopt);
  // Input "b" now holds the row with 2 while input "x" still holds the one with 4, so a result of
  // 2 shows both that "b" is searched first and that its new row is used.
  ctx.rebind_input(1, x);
  expect_both(fld("a"), ctx, I(2));
}

// The member name is a bare string in the node and not a Literal, unlike the parameter names of
// lambdas.
Json member(Json of, std::string name) { return Json::array({"FieldAccess", std::move(of), std::move(name)}); }

// Operators and concat over constants and plain names take a row kernel, and operators over
// members of a plain name's document; nothing else does;
// a kernel follows the rows from schema to schema (the same names elsewhere, or missing).
TEST(RowKernels, TakeTheirShapesAndFollowEachRowsSchema) {
  // The flag says whether a kernel is expected. Concat is taken with none to six parts and refused
  // at seven. A FieldRef is refused even when it names the "row" input, and so is any operand that
  // is itself an operator. For members only one step below a plain name qualifies, and only as an
  // operand: concat does not take them, nor does a member on its own.
  const std::pair<Json, bool> shapes[] = {
      {bin("Mul", fld("a"), lit(2)), true},
      {bin("Add", lit(1), fld("a")), true},
      {bin("Add", lit(1), lit(2)), false},  // folded to a constant
      {bin("Lt", fld("a"), fld("b")), true},
      {fn("concat", {lit("x"), fld("a"), fld("b"), lit(1), fld("a"), fld("b")}), true},
      {fn("concat", {}), true},
      {fn("concat", {lit("x"), fld("a"), fld("b"), lit(1), fld("a"), fld("b"), lit(2)}), false},
      {fn("concat", {fld("a"), fn("upper", {fld("b")})}), false},
      {fn("upper", {fld("a")}), false},
      {bin("Mul", ref("row", "a"), lit(2)), false},
      {bin("Mul", bin("Add", fld("a"), lit(1)), lit(2)), false},
      {bin("And", fld("a"), lit(true)), false},
      {fld("a"), false},
      {lit(1), false},
      {bin("Mul", member(fld("d"), "qty"), lit(2)), true},
      {bin("Mul", member(fld("d"), "qty"), member(fld("e"), "price")), true},
      {bin("Mul", member(ref("row", "d"), "qty"), lit(2)), false},
      {bin("Mul", member(member(fld("d"), "a"), "b"), lit(2)), false},
      {fn("concat", {member(fld("d"), "qty")}), false},
      {member(fld("d"), "qty"), false},
  };
  for (const auto& [tree, kernel] : shapes) {
    const CompiledExpr compiled = compile_expr(read(tree));
    // Only the presence of a kernel is compared here; the values it produces are checked further
    // down and by expect_kernel.
    EXPECT_EQ(RowKernel::of(compiled).has_value(), kernel) << json::to_compact(tree);
  }

  // Both compiled expressions are named locals, so they outlive the kernels taken from them.
  const CompiledExpr product = compile_expr(read(bin("Mul", fld("a"), lit(10))));
  const CompiledExpr label = compile_expr(read(fn("concat", {lit("x"), fld("b"), lit("-"), fld("a")})));
  // Dereferenced without a check because both shapes belong to those that have a kernel. One
  // kernel serves all the rows below, so whatever it remembers about one schema is put to the test
  // by the next.
  RowKernel product_kernel = *RowKernel::of(product);
  RowKernel label_kernel = *RowKernel::of(label);
  // The order of the rows is part of the test: "a" moves from first to second place and back, and
  // then disappears. In that fourth row "c" holds 9 where "a" was, so a kernel that kept the old
  // position would give 90 instead of Null. The row after it changes the kinds as well: 0.5 times
  // 10 gives the Float 5.0, and a Null "b" adds nothing to the label, leaving "x-0.5".
  const std::pair<plan::Row, std::pair<Value, Value>> rows[] = {
      {make_row({{"a", I(1)}, {"b", S("p")}}), {I(10), S("xp-1")}},
      {make_row({{"b", S("q")}, {"a", I(2)}}), {I(20), S("xq-2")}},
      {make_row({{"a", I(3)}, {"b", S("r")}}), {I(30), S("xr-3")}},
      {make_row({{"c", I(9)}, {"b", I(4)}}), {N(), S("x4-")}},
      {make_row({{"a", F(0.5)}, {"b", N()}}), {F(5.0), S("x-0.5")}},
      {make_row({{"b", S("s")}, {"a", I(5)}}), {I(50), S("xs-5")}},
  };
  for (const auto& [row, expected] : rows) {
    // Puts the field names of the current row into any failure message, since the schema is what
    // tells the rows apart.
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.names(), ",")));
    std::vector<Value> values;
    // Both kernels append to the same list, so the product comes first and the label second.
    // Nothing is reserved, so the list has to grow as they write.
    product_kernel.append(row, values);
    label_kernel.append(row, values);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(same_value(values[0], expected.first)) << show(values[0]);
    EXPECT_TRUE(same_value(values[1], expected.second)) << show(values[1]);
  }
}

// An operator over members of a field's document gives what the compiled evaluation gives,
// whatever the field holds (a document kept as its text, with or without its members' places,
// one read whole, another kind, nothing) and from schema to schema.
TEST(RowKernels, MembersOfAFieldsDocumentAreReadAsTheEvaluationReadsThem) {
  // Builds a document that stays in its text form. With places the positions of its members are
  // handed over too; without them a null pointer is passed, and a reader has to find the members
  // itself.
  auto kept = [](std::string_view text, bool places) {
    json::PlainCompactMembers members;
    // Fills in the member positions and also confirms that the text has the required form, which
    // is why these documents are written without spaces, unlike the one given to J.
    EXPECT_TRUE(json::is_plain_compact(text, members)) << text;
    return Value::json_of_plain_compact(text, places ? &members : nullptr);
  };
  // The first three rows vary the members and their order, and the third also moves "d" to second
  // place. Then come the same text without places, members that are a text and a null, an array
  // with no named members, a document parsed by J, a String that only looks like a document, a
  // Null, and a row without "d". The first product, for example, is 3 * 2.5 = 7.5.
  const plan::Row rows[] = {
      make_row({{"d", kept(R"({"qty":3,"price":2.5})", true)}}),
      make_row({{"d", kept(R"({"qty":4,"price":2})", true)}}),
      make_row({{"x", I(1)}, {"d", kept(R"({"price":1.5,"qty":2})", true)}}),
      make_row({{"d", kept(R"({"qty":3,"price":2.5})", false)}}),
      make_row({{"d", kept(R"({"qty":"7","price":null})", true)}}),
      make_row({{"d", kept(R"([3,2.5])", true)}}),
      make_row({{"d", J(R"({"qty": 5, "price": 1})")}}),
      make_row({{"d", S(R"({"qty":3,"price":2.5})")}}),
      make_row({{"d", N()}}),
      make_row({{"x", I(1)}}),
  };
  // Together the trees cover two members of one document, a member beside a constant, a plain
  // field beside a member, and a member that no document has. Field "x" exists in just two rows,
  // so the comparison mostly starts from an absent field.
  const Json trees[] = {
      bin("Mul", member(fld("d"), "qty"), member(fld("d"), "price")),
      bin("Add", member(fld("d"), "qty"), lit(1)),
      bin("Lt", fld("x"), member(fld("d"), "qty")),
      bin("Sub", member(fld("d"), "missing"), lit(1)),
  };
  for (const Json& tree : trees) {
    const CompiledExpr compiled = compile_expr(read(tree));
    // Made once per tree and used for all rows in turn, so it has to cope with a change of schema
    // and of document form between two appends.
    std::optional<RowKernel> kernel = RowKernel::of(compiled);
    // Fatal, because the kernel is used without another check in the loop below.
    ASSERT_TRUE(kernel) << json::to_compact(tree);
    for (const plan::Row& row : rows) {
      EvalContext ctx;
      ctx.add_input("row", row);
      // The expected value is computed rather than written out, so this test pins agreement with
      // the compiled evaluation; whether that evaluation is right is a matter for the tables
      // above.
      const Value expected = eval_compiled_owned(compiled, ctx);
      std::vector<Value> values;
      kernel->append(row, values);
      ASSERT_EQ(values.size(), 1u);
      EXPECT_TRUE(same_value(values[0], expected))
          << json::to_compact(tree) << " of " << show(row.values.back()) << "\n  kernel: " << show(values[0])
          << "\n  evaluated: " << show(expected);
    }
  }
}

// Plain names read the last "__transforms__" and "row" inputs first: rebinding an input of
// those names moves that slot when it is the last of its name, and only then.
TEST(ExpressionInputs, RebindingAnInputFollowsTheLastOfItsName) {
  // The values 1, 2 and 3 of "a" identify the row that answered: the first input's, the later
  // input's, or the one bound afterwards.
  const plan::Row first = make_row({{"a", I(1)}});
  const plan::Row second = make_row({{"a", I(2)}});
  const plan::Row rebound = make_row({{"a", I(3)}});
  struct Case {
    std::vector<std::string_view> names;  // bound to `first`, then `second`
    std::size_t input;                    // rebound to `rebound`
    Value expected;
  };
  // With two inputs named "row", rebinding the first leaves the result at 2, because the second is
  // the one consulted, while rebinding the second gives 3. With "__transforms__" before "row",
  // rebinding "row" changes nothing visible: the result stays 1, since "__transforms__" is read
  // first. In the last case "other" is rebound, but "row" still answers with 2.
  const Case cases[] = {
      {{"row"}, 0, I(3)},
      {{"row", "row"}, 0, I(2)},
      {{"row", "row"}, 1, I(3)},
      {{"row", "other"}, 0, I(3)},
      {{"__transforms__", "row"}, 0, I(3)},
      {{"__transforms__", "row"}, 1, I(1)},
      {{"__transforms__", "__transforms__"}, 0, I(2)},
      {{"other", "row"}, 0, I(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.names.front()) + " " + std::to_string(c.names.size()) + " " + std::to_string(c.input));
    EvalContext ctx;
    // The first input gets one row and any later input the other, so a result of 1 or 2 also tells
    // which position was read.
    for (std::size_t i = 0; i < c.names.size(); ++i) ctx.add_input(c.names[i], i == 0 ? first : second);
    // The layout is fixed before the rebinding, so the slots for the special names already exist
    // when the row behind one of them changes.
    ctx.fix_layout();
    ctx.rebind_input(c.input, rebound);
    // Both evaluation paths read through the same context, so each has to see the rebound row.
    expect_both(fld("a"), ctx, c.expected);
  }
}

}  // namespace
}  // namespace velmora::expr
