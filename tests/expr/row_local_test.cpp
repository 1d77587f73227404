// Which expressions may be evaluated for many rows at once, on any thread and in any order:
// those that read only their row and the run's fixed variables and leave no trace.
#include "expr_test_support.h"
#include "expr/row_local.h"

namespace velmora::expr {
namespace {

using namespace testing;

TEST(RowLocal, TellsExpressionsThatCarryNothingBetweenRows) {
  const std::pair<Json, bool> cases[] = {
      {fld("price"), true},
      {ref("row", "qty"), true},
      {bin("Mul", fld("price"), fld("qty")), true},
      {fn("concat", {fld("a"), lit("-"), fn("upper", {fld("b")})}), true},
      {fn("CONCAT", {fld("a"), fld("b")}), true},
      {fn("regex_extract", {fld("a"), lit("[0-9]+")}), true},
      {fn("var", {lit("factor")}), true},
      {fn("var", {fld("name")}), true},
      {fn("map", {fld("items"), lambda("x", bin("Add", arg("x"), lit(1)))}), true},
      {fn("decode_map", {fld("c"), fn("list", {lit("a"), lit(1)}), lit(0)}), true},
      {cast(un("Neg", fld("n")), "string"), true},
      {bin("And", fld("ok"), bin("Or", fld("a"), fld("b"))), true},
      // The lane's counters: each call moves or reads shared state.
      {fn("next", {lit("seq")}), false},
      {fn("Current", {lit("seq")}), false},
      {fn("reset", {lit("seq")}), false},
      // The clock: rows computed out of order would see time run backwards.
      {fn("now", {}), false},
      {fn("current_timestamp", {}), false},
      {fn("today", {}), false},
      {fn("current_date", {}), false},
      // An unknown name writes a line per call on standard error.
      {fn("no_such_function", {fld("a")}), false},
      // Anywhere in the tree.
      {bin("Add", fld("n"), fn("next", {lit("seq")})), false},
      {fn("concat", {fld("a"), fn("now", {})}), false},
      {fn("var", {fn("next", {lit("seq")})}), false},
      {fn("map", {fld("items"), lambda("x", fn("next", {lit("seq")}))}), false},
      {fn("decode_map", {fld("c"), fn("list", {lit("a"), lit(1)}), fn("today", {})}), false},
      {cast(fn("nope", {}), "int"), false},
      {bin("Or", fld("ok"), fn("now", {})), false},
  };
  for (const auto& [tree, local] : cases) {
    EXPECT_EQ(is_row_local(compile_expr(read(tree))), local) << json::to_compact(tree);
  }
}

TEST(RowLocal, AListIsRowLocalOnlyWhenEveryMemberIs) {
  std::vector<CompiledExpr> list;
  EXPECT_TRUE(all_row_local(list));
  list.push_back(compile_expr(read(fld("a"))));
  list.push_back(compile_expr(read(fn("upper", {fld("b")}))));
  EXPECT_TRUE(all_row_local(list));
  list.push_back(compile_expr(read(fn("next", {lit("seq")}))));
  EXPECT_FALSE(all_row_local(list));
}

}  // namespace
}  // namespace velmora::expr
