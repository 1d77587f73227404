// The one bound on what functions and operators build: texts and lists past 64 MiB give Null
// instead of exhausting memory, whether a single call would build them (a separator from row
// data) or a script doubles a value in a loop; a large value passed on unchanged is kept.
#include "expr/result_cap.h"

#include <gtest/gtest.h>

#include "expr/builtin_functions.h"
#include "expr/script_block.h"
#include "expr/sequence_hook.h"
#include "expr_test_support.h"

namespace velmora::expr {
namespace {

using namespace velmora::expr::testing;

Value call_named(std::string_view name, std::vector<Value> args) { return call_builtin_function(name, std::move(args)); }

TEST(ResultCap, CallsThatWouldBuildPastTheCapGiveNull) {
  const std::string mib(std::size_t{1} << 20, 'x');
  const std::string thirty_mib(std::size_t{30} << 20, 'y');
  std::string hundred_elements = "[";
  for (int i = 0; i < 100; ++i) hundred_elements += (i ? ",\"e\"" : "\"e\"");
  hundred_elements += "]";
  struct Case {
    const char* name;
    std::vector<Value> args;
  };
  const std::vector<Case> refused{
      // 1e300 has a hundred digit groups: a hundred separators of 1 MiB.
      {"format_number", {F(1e300), I(0), S("."), S(mib)}},
      {"concat", {S(thirty_mib), S(thirty_mib), S(thirty_mib)}},
      {"concat_ws", {S(mib), S("a"), S(thirty_mib), S(thirty_mib), S(thirty_mib)}},
      {"join", {J(hundred_elements), S(mib)}},
      {"pad_left", {S("a"), I(std::int64_t{65} << 20), S("z")}},
      {"replace", {S(std::string(100, 'a')), S(""), S(mib)}},
      {"list", {S(thirty_mib), S(thirty_mib), S(thirty_mib)}},
      {"split", {S(std::string(std::size_t{8} << 20, 'c')), S("")}},
  };
  for (const Case& c : refused) EXPECT_TRUE(call_named(c.name, c.args).is_null()) << c.name;

  // Up to the cap they are built; a text larger than the cap passed on unchanged stays.
  EXPECT_EQ(call_named("format_number", {F(1234567.0), I(1), S(","), S("'")}), S("1'234'567,0"));
  EXPECT_EQ(call_named("concat", {S(thirty_mib), S(thirty_mib)}).as_string().size(), std::size_t{60} << 20);
  const std::string huge(kMaxResultBytes + 1, 'h');
  EXPECT_EQ(call_named("coalesce", {N(), S(huge)}).as_string().size(), huge.size());
  EXPECT_EQ(call_named("trim", {S(huge)}).as_string().size(), huge.size());
}

TEST(ResultCap, OperatorsAndMappedListsStopAtTheCap) {
  plan::Row row = make_row({{"big", S(std::string(std::size_t{40} << 20, 'b'))}, {"list", J("[1,2,3]")}});
  EvalContext ctx;
  ctx.add_input(kRowInput, row);
  expect_both(bin("Concat", fld("big"), fld("big")), ctx, N());
  expect_both(bin("Add", fld("big"), fld("big")), ctx, N());
  expect_both(fn("map", {fld("list"), lambda("x", fld("big"))}), ctx, N());
  BothResults fits = eval_both(bin("Concat", fld("big"), lit("!")), ctx);
  EXPECT_EQ(fits.compiled.as_string().size(), (std::size_t{40} << 20) + 1);
}

// Both evaluations of concat refuse the same texts, and evaluate every argument even once the
// text is already too long (a counter named in a later argument still moves).
TEST(ResultCap, ConcatPastTheCapStillEvaluatesEveryArgument) {
  struct Counting : SequenceFunctions {
    int calls = 0;
    Value call(std::string_view, const std::vector<Value>&) override { return I(++calls); }
  } counting;
  SequenceHookScope scope(&counting);
  const plan::Row row = make_row({{"big", S(std::string(std::size_t{30} << 20, 'y'))}});
  EvalContext ctx;
  ctx.add_input("row", row);
  const Json next = fn("next", {lit("c")});
  BothResults over = eval_both(fn("concat", {fld("big"), fld("big"), fld("big"), next}), ctx);
  EXPECT_TRUE(over.compiled.is_null());
  EXPECT_TRUE(over.interpreted.is_null());
  EXPECT_EQ(counting.calls, 2);
  BothResults under = eval_both(fn("concat", {fld("big"), next}), ctx);
  EXPECT_EQ(under.compiled.as_string().size(), (std::size_t{30} << 20) + 1);
  EXPECT_EQ(under.compiled.as_string().back(), '3');
  EXPECT_EQ(under.interpreted.as_string().back(), '4');
}

// A script that doubles a value on every pass of a loop.
Value doubled_in_a_loop(Json start, Json doubling, int passes) {
  Json let = Json::array({"Let", "v", start});
  Json body = Json::array({Json::array({"Let", "v", doubling})});
  Json text = Json::array({let, Json::array({"Repeat", lit(passes), nullptr, body})});
  auto stmts = parse_script_body(text);
  EXPECT_TRUE(stmts.ok());
  std::vector<RuleStat> rules;
  auto block = compile_script_block(*stmts, rules);
  Variables vars;
  ScriptLogSink log = [](std::string_view, std::uint64_t, std::string) {};
  plan::Row locals = plan::new_empty_row();
  std::vector<plan::Row> emitted;
  plan::Row row = plan::new_empty_row();
  ScriptFrame frame(row, locals, vars, 1, emitted, rules, log);
  EXPECT_EQ(run_script_block(*block, frame).kind, ScriptOutcome::Kind::Continue);
  const Value* v = plan::get_row_field(locals, "v");
  return v ? *v : Value();
}

TEST(ResultCap, DoublingInAScriptLoopEndsInNull) {
  const Json v = ref("__local", "v");
  // 16 bytes doubled 23 times would be 128 MiB.
  EXPECT_TRUE(doubled_in_a_loop(lit("0123456789abcdef"), bin("Concat", v, v), 23).is_null());
  EXPECT_TRUE(doubled_in_a_loop(lit("0123456789abcdef"), fn("concat", {v, v}), 23).is_null());
  // A list of itself twice: two million leaves already weigh more than the cap.
  Value list = doubled_in_a_loop(fn("list", {lit(1)}), fn("list", {v, v}), 24);
  ASSERT_EQ(list.kind(), plan::ValueKind::Json);
  EXPECT_LE(document_size(list.as_json()), kMaxResultBytes);
}

}  // namespace
}  // namespace velmora::expr
