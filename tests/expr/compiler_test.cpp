/*
 * Checks what the expression compiler builds and what the result evaluates to. Test trees are put
 * together as JSON, read into nodes and compiled by one small helper. Some tests then look at the
 * type and members of the compiled root, while the later ones evaluate it against an EvalContext.
 * A context refers to the caller's rows instead of copying them, so rows are created first and
 * must outlive both the context and any reference result taken from it.
 */
#include "expr_test_support.h"

namespace velmora::expr {
namespace {

using namespace testing;

CompiledExpr compiled(const Json& tree) { return compile_expr(read(tree)); }

// Operators and casts whose operands are constant must end up as a single ConstExpr. Folding works
// from the inside out: in the Mul case Add(1, 2) gives 3, the cast of "4" gives 4, and the whole
// tree becomes 12. A result of Null is folded as well, so casting the impossible date 2024-02-30
// gives a Null constant, not a compile error. A lambda that stands on its own also folds to Null,
// although its body reads a field.
TEST(Compiler, FoldsConstantOperators) {
  const std::pair<Json, Value> cases[] = {
      {bin("Add", lit(1), lit(2)), I(3)},
      {bin("Add", lit("a"), lit(1)), S("a1")},
      {bin("Eq", lit(nullptr), lit(1)), N()},
      {bin("And", lit(true), lit(false)), B(false)},
      {bin("Coalesce", lit(nullptr), lit("x")), S("x")},
      {un("Neg", lit(2.5)), F(-2.5)},
      {un("Neg", lit(0.0)), F(-0.0)},
      {un("Neg", cast(lit("1.5"), "decimal")), N()},
      {un("Not", lit(nullptr)), N()},
      {un("Not", lit("false")), B(true)},
      {cast(lit("2024-02-30"), "date"), N()},
      {cast(lit(5), "Integer"), I(5)},
      {bin("Mul", bin("Add", lit(1), lit(2)), cast(lit("4"), "int")), I(12)},
      {fn("lambda", {lit("x"), fld("f")}), N()},
  };
  for (const auto& [tree, value] : cases) {
    CompiledExpr c = compiled(tree);
    // ASSERT rather than EXPECT, because the next line dereferences the result of as<ConstExpr>().
    ASSERT_TRUE(c.is<ConstExpr>()) << json::to_compact(tree);
    EXPECT_TRUE(same_value(c.as<ConstExpr>()->value, value)) << json::to_compact(tree);
  }
}

TEST(Compiler, KeepsWhatMustRunPerRow) {
  // A constant operand is never dropped, and these kinds are never folded.
  EXPECT_TRUE(compiled(bin("And", fld("x"), lit(false))).is<AndExpr>());
  // The constant true would already decide this Or, yet the node and its field operand stay.
  EXPECT_TRUE(compiled(bin("Or", lit(true), fld("x"))).is<OrExpr>());
  EXPECT_TRUE(compiled(bin("Add", fld("x"), lit(1))).is<BinaryExpr>());
  EXPECT_TRUE(compiled(un("Not", fld("x"))).is<NotExpr>());
  EXPECT_TRUE(compiled(un("Neg", fld("x"))).is<NegExpr>());
  EXPECT_TRUE(compiled(cast(fld("x"), "int")).is<CastExpr>());
  // From here on several operands are literals only and a node still remains. Compare the Coalesce
  // written as a binary operator in the folding test, which does reduce to a constant.
  EXPECT_TRUE(compiled(Json::array({"IsNull", lit(1)})).is<IsNullExpr>());
  EXPECT_TRUE(compiled(Json::array({"IsNotNull", lit(1)})).is<IsNotNullExpr>());
  EXPECT_TRUE(compiled(Json::array({"Coalesce", Json::array({lit(1)})})).is<CoalesceExpr>());
  EXPECT_TRUE(compiled(Json::array({"CaseWhen", Json::array({Json::array({lit(true), lit(1)})}), nullptr}))
                  .is<CaseWhenExpr>());
  EXPECT_TRUE(compiled(Json::array({"FieldAccess", lit(1), "a"})).is<FieldAccessExpr>());
  EXPECT_TRUE(compiled(fn("upper", {lit("a")})).is<CallExpr>());
}

TEST(Compiler, SpecialForms) {
  // var is matched in any of these spellings, and an argument after the first is ignored.
  for (const char* name : {"var", "VAR", "Var"}) {
    CompiledExpr c = compiled(fn(name, {lit("a"), lit("b")}));
    ASSERT_TRUE(c.is<VarConstExpr>()) << name;
    EXPECT_EQ(c.as<VarConstExpr>()->name, "a");
  }
  // A constant name is turned into text at compile time: 1 becomes "1" and Null becomes the empty
  // name.
  EXPECT_EQ(compiled(fn("var", {lit(1)})).as<VarConstExpr>()->name, "1");
  EXPECT_EQ(compiled(fn("var", {lit(nullptr)})).as<VarConstExpr>()->name, "");
  // The first argument picks the form: none gives VarAllExpr, a constant gives VarConstExpr,
  // anything computed from the row gives VarDynamicExpr.
  EXPECT_TRUE(compiled(fn("var", {})).is<VarAllExpr>());
  EXPECT_TRUE(compiled(fn("var", {fld("f")})).is<VarDynamicExpr>());
  EXPECT_TRUE(compiled(fn("vars", {lit("a")})).is<CallExpr>());

  // lambda_arg with a text literal becomes an ordinary field read on the input "__lambda". The
  // expression is held in a variable so that it outlives the pointer la.
  const CompiledExpr la_expr = compiled(fn("lambda_arg", {lit("x"), lit("ignored")}));
  const auto* la = la_expr.as<FieldRefExpr>();
  ASSERT_NE(la, nullptr);
  EXPECT_EQ(la->input, "__lambda");
  EXPECT_EQ(la->field, "x");
  // Without a literal name there is no field to bind to, so it stays a call.
  EXPECT_EQ(compiled(fn("lambda_arg", {fld("f")})).as<CallExpr>()->name, "lambda_arg");
  // Unlike var, lambda_arg is matched by exact case. The call's name is lower-cased only
  // afterwards, so both fallbacks show the same name.
  EXPECT_EQ(compiled(fn("LAMBDA_ARG", {lit("x")})).as<CallExpr>()->name, "lambda_arg");

  // A lambda as second argument turns sum into a LambdaCallExpr that keeps the parameter name and
  // the compiled body. The body is a lambda_arg, hence the FieldRefExpr below.
  const CompiledExpr lc_expr = compiled(fn("sum", {fld("items"), lambda("i", fn("lambda_arg", {lit("i")}))}));
  const auto* lc = lc_expr.as<LambdaCallExpr>();
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(lc->name, "sum");
  EXPECT_EQ(lc->parameter, "i");
  EXPECT_TRUE(lc->body->is<FieldRefExpr>());
  EXPECT_EQ(compiled(fn("sum", {fld("items")})).as<CallExpr>()->name, "sum");
  // Lambda functions match by exact bytes: Sum is an ordinary call whose lambda is Null.
  const CompiledExpr upper_sum_expr = compiled(fn("Sum", {fld("items"), lambda("i", lit(1))}));
  const auto* upper_sum = upper_sum_expr.as<CallExpr>();
  ASSERT_NE(upper_sum, nullptr);
  EXPECT_EQ(upper_sum->name, "sum");
  ASSERT_EQ(upper_sum->args.size(), 2u);
  EXPECT_TRUE(upper_sum->args[1].as<ConstExpr>()->value.is_null());
  // A lambda whose parameter is not a text literal is no lambda.
  EXPECT_TRUE(compiled(fn("map", {fld("items"), fn("lambda", {lit(1), lit(1)})})).is<CallExpr>());
  // A lambda with a parameter but no body does not count either.
  EXPECT_TRUE(compiled(fn("map", {fld("items"), fn("lambda", {lit("x")})})).is<CallExpr>());
}

TEST(Compiler, FunctionNamesAreLowerCasedAndResolved) {
  const CompiledExpr upper_expr = compiled(fn("UPPER", {fld("s")}));
  const auto* upper = upper_expr.as<CallExpr>();
  EXPECT_EQ(upper->name, "upper");
  // core is set at compile time for a name the compiler can resolve. An unknown name still
  // compiles and just leaves it null.
  EXPECT_NE(upper->core, nullptr);
  // Lower-casing must reach beyond ASCII: Ä becomes ä.
  const CompiledExpr odd_expr = compiled(fn("ÄBC", {}));
  const auto* odd = odd_expr.as<CallExpr>();
  EXPECT_EQ(odd->name, "äbc");
  EXPECT_EQ(odd->core, nullptr);
  // Counter and extended names are left to the full dispatch.
  EXPECT_EQ(compiled(fn("Next", {lit("c")})).as<CallExpr>()->core, nullptr);
}

TEST(Compiler, DecodeMapTables) {
  // The list alternates keys and values. Here "a" comes twice, with 1 and then 2; the first entry
  // wins, so the table has one row holding 1.
  const CompiledExpr d_expr =
      compiled(fn("decode_map", {fld("f"), fn("list", {lit("a"), lit(1), lit("a"), lit(2)}), lit(0)}));
  const auto* d = d_expr.as<DecodeMapExpr>();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->table.size(), 1u);
  EXPECT_TRUE(same_value(d->table.at("a"), I(1)));
  ASSERT_TRUE(d->default_value);

  // Keys are stored as text, so 1 and "1" collide and the earlier "one" stays. true is stored as
  // "true" and Null as the empty string.
  const CompiledExpr keys_expr = compiled(fn("decode_map", {fld("f"), fn("list", {lit(1), lit("one"), lit("1"),
                                                                                 lit("two"), lit(true), lit(1.5),
                                                                                 lit(nullptr), lit(0)})}));
  const auto* keys = keys_expr.as<DecodeMapExpr>();
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(same_value(keys->table.at("1"), S("one")));
  EXPECT_TRUE(same_value(keys->table.at("true"), F(1.5)));
  EXPECT_TRUE(same_value(keys->table.at(""), I(0)));
  EXPECT_FALSE(keys->default_value);

  EXPECT_TRUE(compiled(fn("decode_map", {fld("f"), fn("list", {})})).is<DecodeMapExpr>());
  // Shapes that are ordinary calls.
  for (const Json& tree : {fn("decode_map", {fld("f"), fn("list", {lit("a")})}),
                           fn("decode_map", {fld("f"), fn("list", {lit("a"), fld("x")})}),
                           fn("decode_map", {fld("f"), fn("LIST", {lit("a"), lit(1)})}),
                           fn("decode_map", {fld("f")}), fn("Decode_Map", {fld("f"), fn("list", {})})}) {
    // These trees fall back, in order, for an odd list length, a value that is not constant, LIST
    // in upper case, a missing list, and Decode_Map in mixed case.
    const CompiledExpr call_expr = compiled(tree);
    const auto* call = call_expr.as<CallExpr>();
    ASSERT_NE(call, nullptr) << json::to_compact(tree);
    EXPECT_EQ(call->name, "decode_map");
  }
}

TEST(Compiler, DecodeMapEvaluation) {
  struct Case {
    Json tree;
    Value f;
    Value expected;
  };
  const Json ab = fn("decode_map", {fld("f"), fn("list", {lit("a"), lit(1)}), lit(0)});
  // A Null key is stored as the empty string, but a Null input never looks into the table. So f =
  // "" finds 1, while f = Null gives the default, which is Null here.
  const Json null_key = fn("decode_map", {fld("f"), fn("list", {lit(nullptr), lit(1)})});
  // The input is compared as text too: decimal 1 finds the key written as integer 1, and the text
  // "1.5" finds the float key 1.5.
  const Case cases[] = {
      {ab, S("a"), I(1)},
      {ab, S("b"), I(0)},
      {ab, N(), I(0)},
      {null_key, N(), N()},
      {null_key, S(""), I(1)},
      {fn("decode_map", {fld("f"), fn("list", {lit(1), lit("one")})}), D("1"), S("one")},
      {fn("decode_map", {fld("f"), fn("list", {lit(1.5), lit("x")})}), S("1.5"), S("x")},
  };
  for (const auto& c : cases) {
    plan::Row row = make_row({{"f", c.f}});
    EvalContext ctx;
    ctx.add_input("row", row);
    CompiledExpr expr = compiled(c.tree);
    ASSERT_TRUE(expr.is<DecodeMapExpr>());
    EvalResult r = eval_compiled_expr(expr, ctx);
    EXPECT_TRUE(same_value(*r, c.expected)) << json::to_compact(c.tree) << " f=" << show(c.f) << ": " << show(*r);
  }
}

TEST(Compiler, FieldReadsAndTableHitsAreReferences) {
  plan::Row row = make_row({{"a", I(1)}, {"b", S("x")}});
  EvalContext ctx;
  ctx.add_input("row", row);
  EvalResult field = eval_compiled_expr(compiled(fld("b")), ctx);
  ASSERT_TRUE(field.is_reference());
  // Same address, not just same value: the result points into the row, so it may outlive the
  // temporary expression but not the row.
  EXPECT_EQ(&*field, plan::get_row_field(row, "b"));
  EXPECT_TRUE(eval_compiled_expr(compiled(lit(5)), ctx).is_reference());
  EXPECT_FALSE(eval_compiled_expr(compiled(bin("Add", fld("a"), lit(1))), ctx).is_reference());

  // The position hint follows the schema and never changes a result.
  CompiledExpr ref = compiled(fld("a"));
  // Field a is first in row and second here, so a position remembered from one row is wrong for
  // the other. The loop alternates the two to force that on each evaluation.
  plan::Row other = make_row({{"z", I(0)}, {"a", I(2)}});
  EvalContext ctx2;
  ctx2.add_input("row", other);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_value(*eval_compiled_expr(ref, ctx), I(1)));
    EXPECT_TRUE(same_value(*eval_compiled_expr(ref, ctx2), I(2)));
  }
  // Copies are independent, hints included.
  CompiledExpr copy = ref;
  EXPECT_TRUE(same_value(*eval_compiled_expr(copy, ctx2), I(2)));
}

// A field reference remembers where its input sits in a context of fixed layout; evaluated
// against contexts of other layouts, rebound, copied and grown, it still reads the last input
// of its name.
TEST(Compiler, FieldReferencesFindTheirInputInEveryLayout) {
  // Row i holds n = i, so a result tells which input was read. The vector is filled before any
  // context refers to its elements, since growing it could move them.
  std::vector<plan::Row> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(make_row({{"n", I(i)}}));
  // Adding 0 leaves the value alone but makes the field reference an operand instead of the root.
  CompiledExpr orders = compiled(bin("Add", ref("orders", "n"), lit(0)));

  EvalContext fixed;  // orders = 0, ref = 1
  fixed.add_input("orders", rows[0]);
  fixed.add_input("ref", rows[1]);
  fixed.fix_layout();
  EvalContext repeated;  // the later "orders" wins: 3
  repeated.add_input("ref", rows[1]);
  repeated.add_input("orders", rows[2]);
  repeated.add_input("orders", rows[3]);
  repeated.fix_layout();
  EvalContext loose;  // no fixed layout: 4
  loose.add_input("orders", rows[4]);
  EvalContext without;  // no such input: Null
  without.add_input("ref", rows[1]);
  without.fix_layout();
  // Taken before fixed is rebound further down, so this copy is not meant to follow that change.
  EvalContext grown = fixed;  // a later input of the name ends the copied layout: 5
  grown.add_input("orders", rows[5]);

  // One compiled expression visits the contexts in turn. The right position of "orders" goes 0, 2,
  // 0, absent, 2, so a remembered position is repeatedly out of date.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(same_value(eval_compiled_owned(orders, fixed), I(round == 2 ? 6 : 0)));
    EXPECT_TRUE(same_value(eval_compiled_owned(orders, repeated), I(3)));
    EXPECT_TRUE(same_value(eval_compiled_owned(orders, loose), I(4)));
    EXPECT_TRUE(same_value(eval_compiled_owned(orders, without), N()));
    EXPECT_TRUE(same_value(eval_compiled_owned(orders, grown), I(5)));
    EvalContext copy = repeated;
    EXPECT_TRUE(same_value(eval_compiled_owned(orders, copy), I(3)));
    // Runs after the checks of round 1, so fixed gives 0 in rounds 0 and 1 and 6 in round 2.
    if (round == 1) fixed.rebind_input(0, rows[6]);
  }
}

}  // namespace
}  // namespace velmora::expr
