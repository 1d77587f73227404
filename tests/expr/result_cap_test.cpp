// The one bound on what functions and operators build: texts and lists past 64 MiB give Null
// instead of exhausting memory when a single call would build them (a separator from row
// data), and fail the statement when a script builds them (a value doubled in a loop); a large
// value passed on unchanged is kept.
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
  // Each call's arguments are built just before it and moved into it: copies of texts of tens of
  // MiB, each one fresh memory, were most of this test's time.
  auto refused = [](const char* name, auto... arg) {
    std::vector<Value> args;
    (args.push_back(std::move(arg)), ...);
    EXPECT_TRUE(call_named(name, std::move(args)).is_null()) << name;
  };
  // 1e300 has a hundred digit groups: a hundred separators of 1 MiB.
  refused("format_number", F(1e300), I(0), S("."), S(mib));
  refused("concat", S(thirty_mib), S(thirty_mib), S(thirty_mib));
  refused("concat_ws", S(mib), S("a"), S(thirty_mib), S(thirty_mib), S(thirty_mib));
  refused("join", J(hundred_elements), S(mib));
  refused("pad_left", S("a"), I(std::int64_t{65} << 20), S("z"));
  refused("replace", S(std::string(100, 'a')), S(""), S(mib));
  refused("list", S(thirty_mib), S(thirty_mib), S(thirty_mib));
  refused("split", S(std::string(std::size_t{8} << 20, 'c')), S(""));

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

// A script run on an empty row: its outcome and its local variables.
struct ScriptRun {
  ScriptOutcome outcome;
  plan::Row locals;
};

ScriptRun run_script(const Json& text) {
  auto stmts = parse_script_body(text);
  EXPECT_TRUE(stmts.ok());
  std::vector<RuleStat> rules;
  auto block = compile_script_block(*stmts, rules);
  Variables vars;
  ScriptLogSink log = [](std::string_view, std::uint64_t, std::string) {};
  ScriptRun run{ScriptOutcome::next(), plan::new_empty_row()};
  std::vector<plan::Row> emitted;
  plan::Row row = plan::new_empty_row();
  ScriptFrame frame(row, run.locals, vars, 1, emitted, rules, log);
  run.outcome = run_script_block(*block, frame);
  return run;
}

// Sets v to `start`, then to `doubling` on every pass of a loop.
Json doubling_script(Json start, Json doubling, int passes) {
  Json let = Json::array({"Let", "v", start});
  Json body = Json::array({Json::array({"Let", "v", doubling})});
  return Json::array({let, Json::array({"Repeat", lit(passes), nullptr, body})});
}

const std::string kCapFailure = "let: the value built is larger than the maximum of 64 MiB";

// A value that outgrows the cap inside a script fails the statement that built it, instead of
// going on as Null and growing again from there.
TEST(ResultCap, DoublingInAScriptLoopFailsTheStatementAtTheCap) {
  const Json v = ref("__local", "v");
  // 16 bytes doubled 23 times would be 128 MiB.
  for (const Json& doubling : {bin("Concat", v, v), fn("concat", {v, v}), fn("list", {v, v})}) {
    ScriptRun run = run_script(doubling_script(lit("0123456789abcdef"), doubling, 23));
    EXPECT_EQ(run.outcome.kind, ScriptOutcome::Kind::Error) << doubling.dump();
    EXPECT_EQ(run.outcome.message, kCapFailure) << doubling.dump();
  }
  // Short of the cap the loop runs to its end.
  ScriptRun fits = run_script(doubling_script(fn("list", {lit(1)}), fn("list", {v, v}), 10));
  ASSERT_EQ(fits.outcome.kind, ScriptOutcome::Kind::Continue);
  EXPECT_EQ(plan::get_row_field(fits.locals, "v")->as_json().size(), 2u);
}

// A list holding itself twice on each of 100,000 passes, then written as JSON: the list's size
// is known as it is built, so the statement fails as soon as the list would pass the cap, long
// before the loop's end.
TEST(ResultCap, AListDoubledOnEveryPassFailsBeforeItIsWritten) {
  const Json l = ref("__local", "l");
  Json script = doubling_script(fn("list", {lit(1)}), fn("list", {l, l}), 100000);
  script[0][1] = "l";
  script[1][3][0][1] = "l";
  script.push_back(Json::array({"Let", "text", fn("to_json", {l})}));
  ScriptRun run = run_script(script);
  EXPECT_EQ(run.outcome.kind, ScriptOutcome::Kind::Error);
  EXPECT_EQ(run.outcome.message, kCapFailure);
  EXPECT_EQ(plan::get_row_field(run.locals, "text"), nullptr);
}

// Texts written from lists stop at the cap: a list of control characters weighs less than the
// cap but its JSON text, six bytes for each of them, would not fit.
TEST(ResultCap, TextsWrittenFromAListStopAtTheCap) {
  const Json l = ref("__local", "l");
  const Json controls = fn("pad_left", {lit(""), lit(std::int64_t{12} << 20), lit("\x01")});
  for (const Json& writer : {fn("to_json", {l}), fn("str", {l}), fn("concat", {l, lit("!")}), cast(l, "string")}) {
    Json script = Json::array({Json::array({"Let", "l", fn("list", {controls})}), Json::array({"Let", "t", writer})});
    ScriptRun run = run_script(script);
    EXPECT_EQ(run.outcome.kind, ScriptOutcome::Kind::Error) << writer.dump();
    EXPECT_EQ(run.outcome.message, kCapFailure) << writer.dump();
  }
}

}  // namespace
}  // namespace velmora::expr
