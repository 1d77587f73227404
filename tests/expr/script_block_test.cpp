/*
 * Runs small scripts, written as JSON statement arrays, through parsing, compiling and row by row
 * execution, and checks the row, the emitted rows, the outcome, the log and the rule counts. The
 * Script class stands for one run of a node: it compiles once and keeps lane variables, rule
 * counts and log lines from row to row, while local variables start afresh with each row. The
 * tests then cover how statements change a row, how a script ends early, how Expect rules are
 * listed and counted, what a sink receives, and the limits of Repeat and For.
 */
#include "expr/script_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "expr_test_support.h"
#include "support/show_value.h"

namespace velmora::expr {
namespace {

using namespace velmora::expr::testing;
using plan::Row;

// The defaulted equality lets a test compare the whole log at once, order included.
struct LogLine {
  std::string level;
  std::uint64_t row_num;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// The test library uses this to print a log line when a comparison fails, for example as "info@2:
// done".
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << "@" << l.row_num << ": " << l.message;
}

// Variables set by Let and the loop variables are read through the input named "__local"; a name
// not set there reads as Null.
Json local(std::string name) { return ref("__local", std::move(name)); }

// One node run of a script: compiled block, rules, lane variables and the log lines written.
class Script {
 public:
  // Failures are reported with EXPECT and an early return, because the ASSERT macros cannot be
  // used in a constructor. After a failure block_ stays as it was default-built, so the checks of
  // the test that follow are likely to fail too.
  explicit Script(std::string_view body, Variables vars = {}) : vars_(std::move(vars)) {
    auto stmts = parse_script_body(*json::parse(body));
    EXPECT_TRUE(stmts.ok()) << body << ": " << (stmts.ok() ? "" : stmts.error());
    if (!stmts) return;
    // Compiling lists the script's Expect rules in rules_. The run is given the same vector, and
    // the violations are counted in its entries.
    auto block = compile_script_block(*stmts, rules_);
    EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error());
    if (block) block_ = std::move(block).value();
  }
  // The sink below holds the address of this object, so a copy would write its log lines into the
  // original. Deleting the copy constructor also keeps an implicit move from being made.
  Script(const Script&) = delete;

  // Each call passes the same vars_ and rules_, so variables and counts build up over the calls.
  // The row is taken by value and comes back, changed, in the result.
  ScriptRowResult run(Row row, std::uint64_t row_num = 1) {
    return run_script_row(block_, std::move(row), row_num, vars_, rules_, sink_);
  }
  // The generator's single run: an empty row, row number 0.
  ScriptRowResult generate() { return run(plan::new_empty_row(), 0); }

  const std::vector<RuleStat>& rules() const { return rules_; }
  const std::vector<LogLine>& logs() const { return logs_; }
  const Variables& vars() const { return vars_; }

 private:
  CompiledBlock block_;
  std::vector<RuleStat> rules_;
  Variables vars_;
  std::vector<LogLine> logs_;
  // Lines are kept in the order they are written. The capture of this ties the sink to the address
  // of its Script.
  ScriptLogSink sink_ = [this](std::string_view level, std::uint64_t n, std::string m) {
    logs_.push_back({std::string(level), n, std::move(m)});
  };
};

// The statements are turned into text because the constructor parses text, so these tests go
// through the JSON reader as well.
std::string body(std::vector<Json> stmts) { return json::to_compact(Json(std::move(stmts))); }

// A statement is a JSON array with its name first and its arguments by position. Nested blocks are
// arrays of such arrays.
Json stmt(std::vector<Json> parts) { return Json(std::move(parts)); }

// Gives a null pointer when the row has no such field, which tests use to tell a missing field
// from one that holds Null.
const Value* field(const Row& row, std::string_view name) { return plan::get_row_field(row, name); }

TEST(ScriptRun, PerRowStatementsChangeRowLocalsAndLaneVariables) {
  // Let a = x * 2; Assign x = "replaced"; Assign y = a; SetVar seen = (var seen) + 1; Log
  Script s(body({
      stmt({"Let", "a", bin("Mul", fld("x"), lit(2))}),
      stmt({"Assign", "x", lit("replaced")}),
      stmt({"Assign", "y", local("a")}),
      stmt({"SetVar", "seen", bin("Add", fn("coalesce", {fn("var", {lit("seen")}), lit(0)}), lit(1))}),
      stmt({"Log", fn("var", {lit("seen")})}),
      stmt({"Log", local("missing")}),
  }));
  // With x at 21, a becomes 42 before x is replaced, so y is 42 and not built from the new text.
  // Two rows are needed to see that seen goes on from 1 to 2.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    ScriptRowResult r = s.run(make_row({{"x", I(21)}, {"z", S("keep")}}), n);
    EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Continue);
    // Assigning to a field the row already has leaves it in its place, while a new field goes to
    // the end, hence y after z.
    ASSERT_EQ(r.row.names(), (std::vector<std::string>{"x", "z", "y"}));
    EXPECT_EQ(*field(r.row, "x"), S("replaced"));
    EXPECT_EQ(*field(r.row, "y"), I(42));
    EXPECT_TRUE(r.emitted.empty());
  }
  EXPECT_EQ(s.vars().at("seen"), I(2));
  // Lane variables carry over from row to row, local variables do not; Null logs as "".
  const std::vector<LogLine> want = {{"info", 1, "1"}, {"info", 1, ""}, {"info", 2, "2"}, {"info", 2, ""}};
  EXPECT_EQ(s.logs(), want);
}

TEST(ScriptRun, EmitCopiesTheRowAsItIsThen) {
  // No Emit follows the last Assign, so c is in the final row but in neither of the copies.
  Script s(body({stmt({"Emit"}), stmt({"Assign", "b", lit(1)}), stmt({"Emit"}), stmt({"Assign", "c", lit(2)})}));
  ScriptRowResult r = s.run(make_row({{"a", I(0)}}));
  ASSERT_EQ(r.emitted.size(), 2u);
  EXPECT_EQ(r.emitted[0].names(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.emitted[1].names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.row.names(), (std::vector<std::string>{"a", "b", "c"}));
}

// A field of the row read into a field of the same row: into a new field (the row's values
// grow while the value read lives among them), over another field, and over itself.
TEST(ScriptRun, AssignReadsTheRowItWrites) {
  // A text this long is kept on the heap, so reading it after its place has moved or been
  // overwritten would not go unnoticed as easily as with a short one.
  const std::string text = "a text longer than any kept inline";
  Script s(body({stmt({"Assign", "copy", fld("t")}), stmt({"Assign", "n", fld("t")}),
                 stmt({"Assign", "t", fld("t")}), stmt({"Let", "l", fld("t")}),
                 stmt({"Assign", "from_local", local("l")})}));
  ScriptRowResult r = s.run(make_row({{"t", S(text)}, {"n", I(1)}}));
  // n keeps its place although its Int was replaced by a text; the two new fields follow in the
  // order they were assigned.
  ASSERT_EQ(r.row.names(), (std::vector<std::string>{"t", "n", "copy", "from_local"}));
  for (const Value& v : r.row.values) EXPECT_EQ(v, S(text));
}

TEST(ScriptRun, GeneratorBuildsRowsFromAnEmptyRow) {
  Script s(body({
      stmt({"Repeat", lit(3), "i", Json::array({stmt({"Assign", "n", local("i")}), stmt({"Emit"})})}),
      stmt({"Log", lit("done")}),
  }));
  ScriptRowResult r = s.generate();
  EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Continue);
  ASSERT_EQ(r.emitted.size(), 3u);
  // The counter of Repeat starts at 1, so the row at index 0 holds 1. The row left at the end of
  // the script is not emitted on its own, which is why there are three and not four.
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(*field(r.emitted[i], "n"), I(i + 1));
  EXPECT_EQ(s.logs(), (std::vector<LogLine>{{"info", 0, "done"}}));
}

// emitted counts the rows sent out before the script stopped. They stay in the result even when
// the outcome is Skip, Reject or Error.
struct OutcomeCase {
  const char* name;
  std::vector<Json> stmts;
  ScriptOutcome::Kind kind;
  std::string message;
  std::size_t emitted;
};

TEST(ScriptRun, OutcomesEndTheScript) {
  using K = ScriptOutcome::Kind;
  // Placed after the ending statement, this must never run; its field is looked for in the final
  // row.
  const Json after = stmt({"Assign", "after", lit(1)});
  // In the case of the reject inside repeat, the first pass emits, the second emits and then
  // rejects, and three of the five passes never happen: two rows. The last case leaves from an
  // else block inside a For, so the outcome has to pass through both levels. A reason that is not
  // text is written as text, so x at 7 gives the message "7".
  const OutcomeCase cases[] = {
      {"skip", {stmt({"Emit"}), stmt({"Skip"}), after}, K::Skip, "", 1},
      {"reject without reason", {stmt({"Reject"}), after}, K::Reject, "rejected by the script", 0},
      {"reject with reason", {stmt({"Reject", bin("Concat", lit("bad "), fld("x"))}), after}, K::Reject, "bad 7", 0},
      {"reject with null reason", {stmt({"Reject", fld("nope")})}, K::Reject, "", 0},
      {"error", {stmt({"Emit"}), stmt({"Error", fld("x")}), after}, K::Error, "7", 1},
      {"reject inside repeat",
       {stmt({"Repeat", lit(5), "i", Json::array({stmt({"Emit"}), stmt({"If", bin("Eq", local("i"), lit(2)),
                                                                          Json::array({stmt({"Reject"})})})})}),
        after},
       K::Reject,
       "rejected by the script",
       2},
      {"skip inside for else-block",
       {stmt({"For", "e", fld("list"), Json::array({stmt({"If", lit(false), Json::array(), Json::array({stmt({"Skip"})})})})}),
        after},
       K::Skip,
       "",
       0},
  };
  for (const auto& c : cases) {
    // A new Script for each case keeps variables and logs of one from reaching the next.
    Script s(body(c.stmts));
    ScriptRowResult r = s.run(make_row({{"x", I(7)}, {"list", J("[1, 2]")}}));
    EXPECT_EQ(r.outcome.kind, c.kind) << c.name;
    EXPECT_EQ(r.outcome.message, c.message) << c.name;
    EXPECT_EQ(r.emitted.size(), c.emitted) << c.name;
    EXPECT_EQ(field(r.row, "after"), nullptr) << c.name;
  }
}

TEST(ScriptRun, ConditionsUseValueTruth) {
  // The Json values null and false both count as true, since only the kind matters for them, while
  // the text "false" is false and "False" is true.
  const std::pair<Value, bool> cases[] = {
      {S("false"), false}, {S("False"), true}, {N(), false},        {I(0), false},
      {F(0.5), true},      {J("null"), true},  {J("false"), true}, {S(""), false},
  };
  Script s(body({stmt({"If", fld("c"), Json::array({stmt({"Assign", "r", lit("then")})}),
                       Json::array({stmt({"Assign", "r", lit("else")})})})}));
  for (const auto& [value, truth] : cases) {
    ScriptRowResult r = s.run(make_row({{"c", value}}));
    EXPECT_EQ(*field(r.row, "r"), S(truth ? "then" : "else")) << show(value);
  }
}

TEST(ScriptRules, RulesAreListedDepthFirst) {
  // The fourth argument, the message, is left null here; only the label and the action matter for
  // the listing.
  auto expect = [](const char* label, const char* action) {
    return stmt({"Expect", lit(true), action, nullptr, label});
  };
  // Rules are numbered in the order they are written, going into each block before moving on:
  // then-block, else-block, then the next statement. The label "a" is used twice and gives two
  // entries, so a label does not identify a rule.
  Script s(body({
      expect("a", "reject"),
      stmt({"If", lit(1), Json::array({expect("b", "warn")}), Json::array({expect("c", "error"), expect("a", "warn")})}),
      stmt({"Repeat", lit(1), nullptr, Json::array({expect("d", "reject")})}),
      stmt({"For", "x", fld("l"), Json::array({expect("", "error")})}),
  }));
  std::vector<std::pair<std::string, ExpectAction>> got;
  for (const RuleStat& r : s.rules()) got.emplace_back(r.label, r.action);
  const std::vector<std::pair<std::string, ExpectAction>> want = {
      {"a", ExpectAction::Reject}, {"b", ExpectAction::Warn},   {"c", ExpectAction::Error},
      {"a", ExpectAction::Warn},   {"d", ExpectAction::Reject}, {"", ExpectAction::Error},
  };
  EXPECT_EQ(got, want);
}

TEST(ScriptRules, UnknownActionFailsCompilation) {
  // Action names must match exactly, so "Warn" with a capital is refused.
  for (const char* action : {"Warn", "ignore", ""}) {
    auto stmts = parse_script_body(Json::array(
        {stmt({"If", lit(1), Json::array({stmt({"Expect", lit(true), action, nullptr, "r"})})})}));
    // Parsing accepts the unknown action; it is the compile step that refuses it, even within an
    // If, before any row is run.
    ASSERT_TRUE(stmts.ok());
    std::vector<RuleStat> rules;
    auto block = compile_script_block(*stmts, rules);
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error(), fmt::format("expect: unknown action \"{}\" (reject, warn or error)", action));
  }
}

struct ExpectCase {
  const char* action;
  bool with_message;
  ScriptOutcome::Kind kind;  // on a violation
  std::string message;       // outcome message, or the warn line
};

TEST(ScriptRules, ExpectActions) {
  using K = ScriptOutcome::Kind;
  // The braces take the message of the rule. The row number is fixed at 3 because the first
  // violation below is on that row.
  const std::string warn_line =
      "rule \"positive\" not met (first time at row 3): {} \u2014 every violation is counted in the run summary";
  // A rule's own message replaces the standard "expectation not met" wording. For warn the outcome
  // is Continue, so message holds the expected log line instead of an outcome message.
  const ExpectCase cases[] = {
      {"reject", false, K::Reject, "expectation not met: positive"},
      {"reject", true, K::Reject, "x is -1"},
      {"error", false, K::Error, "expectation not met: positive"},
      {"error", true, K::Error, "x is -1"},
      {"warn", false, K::Continue, fmt::format(fmt::runtime(warn_line), "expectation not met: positive")},
      {"warn", true, K::Continue, fmt::format(fmt::runtime(warn_line), "x is -1")},
  };
  for (const auto& c : cases) {
    // The message is an expression evaluated on the failing row, where x is -1, which gives "x is
    // -1". A JSON null in its place means the rule has none.
    const Json message = c.with_message ? bin("Concat", lit("x is "), fld("x")) : Json(nullptr);
    Script s(body({stmt({"Expect", bin("Gt", fld("x"), lit(0)), c.action, message, "positive"}),
                   stmt({"Assign", "checked", lit(true)})}));
    // Violations on rows 3, 5 and 9.
    std::vector<ScriptOutcome::Kind> kinds;
    for (std::uint64_t n = 1; n <= 10; ++n) {
      bool bad = n == 3 || n == 5 || n == 9;
      ScriptRowResult r = s.run(make_row({{"x", I(bad ? -1 : 1)}}), n);
      EXPECT_EQ(r.outcome.kind, bad ? c.kind : K::Continue) << c.action << " row " << n;
      if (bad && c.kind != K::Continue) {
        EXPECT_EQ(r.outcome.message, c.message) << c.action;
      }
      // The Assign after the rule tells whether the script went on: it does on rows that meet the
      // rule, and on failing rows only when the action is warn.
      EXPECT_EQ(field(r.row, "checked") != nullptr, !bad || c.kind == K::Continue) << c.action << " row " << n;
    }
    ASSERT_EQ(s.rules().size(), 1u);
    // Each violation is counted whatever the action does, so rows 3, 5 and 9 give 3.
    EXPECT_EQ(s.rules()[0].violations, 3u) << c.action;
    if (c.kind == K::Continue) {
      // Only the first violation is logged; those on rows 5 and 9 appear in the count alone.
      // Reject and error write no log line, as their message is in the outcome.
      EXPECT_EQ(s.logs(), (std::vector<LogLine>{{"warn", 3, c.message}})) << c.action;
    } else {
      EXPECT_TRUE(s.logs().empty()) << c.action;
    }
  }
}

// Keeps a copy of each row as it is emitted, as a generator's output does.
class KeepingSink final : public ScriptEmitSink {
 public:
  // The row is turned into text at once, since the script may go on to change the very row it was
  // handed. The text names the kinds, as in "n=Int:1", so a change of kind shows up too.
  void emit(const Row& row) override { rows.push_back(velmora::testing::show_fields(row)); }
  std::vector<std::string> rows;
};

struct EmittedRowsCase {
  const char* name;
  std::vector<Json> stmts;
  std::vector<std::string> rows;
};

// What each emitted row holds when the script changes the row, the loop variables and the
// kinds of the fields between and after emits: the same through a sink as into the list.
TEST(ScriptRun, EmittedRowsHoldTheValuesOfTheirPass) {
  // The counter is always named i, which when_i below relies on.
  auto repeat = [](std::int64_t n, std::vector<Json> stmts) { return stmt({"Repeat", lit(n), "i", Json(stmts)}); };
  // Runs one list of statements on pass k and the other, empty unless given, on the remaining
  // passes.
  auto when_i = [](std::int64_t k, std::vector<Json> then, std::vector<Json> otherwise = {}) {
    return stmt({"If", bin("Eq", local("i"), lit(k)), Json(then), Json(otherwise)});
  };
  // A field once assigned stays for the later passes, so extra is still there in row 3. Setting i
  // in the body does not steer the loop: after "text" or 100, the next pass still gets its own
  // number. In the nested case, outer pass 1 emits 10 and 20 from the For on inner pass 1 and then
  // o, which is 1, on inner pass 2; outer pass 2 gives 10, 20 and 2.
  const EmittedRowsCase cases[] = {
      {"the row changed after the emit",
       {repeat(2, {stmt({"Assign", "n", local("i")}), stmt({"Emit"}), stmt({"Assign", "n", lit("later")})})},
       {"n=Int:1", "n=Int:2"}},
      {"a field assigned in one pass and not the next",
       {repeat(3, {when_i(2, {stmt({"Assign", "extra", lit("x")})}), stmt({"Assign", "n", local("i")}),
                   stmt({"Emit"})})},
       {"n=Int:1", "n=Int:2,extra=String:x", "n=Int:3,extra=String:x"}},
      {"the body sets the counter to another value or kind",
       {repeat(3, {stmt({"Assign", "n", local("i")}), stmt({"Emit"}),
                   when_i(1, {stmt({"Let", "i", lit("text")})}, {stmt({"Let", "i", lit(100)})})})},
       {"n=Int:1", "n=Int:2", "n=Int:3"}},
      {"plain values of every kind over one another",
       {repeat(4, {when_i(1, {stmt({"Assign", "v", lit(7)})}), when_i(2, {stmt({"Assign", "v", lit("seven")})}),
                   when_i(3, {stmt({"Assign", "v", fld("missing")})}), when_i(4, {stmt({"Assign", "v", lit(7.5)})}),
                   stmt({"Assign", "w", fld("v")}), stmt({"Emit"})})},
       {"v=Int:7,w=Int:7", "v=String:seven,w=String:seven", "v=Null:,w=Null:", "v=Float:7.5,w=Float:7.5"}},
      {"emits inside nested Repeat, If and For",
       {stmt({"Repeat", lit(2), "o",
              Json::array({repeat(2, {when_i(2, {stmt({"Assign", "n", local("o")}), stmt({"Emit"})},
                                             {stmt({"For", "e", fn("list", {lit(10), lit(20)}),
                                                    Json::array({stmt({"Assign", "n", local("e")}),
                                                                 stmt({"Emit"})})})})})})})},
       {"n=Int:10", "n=Int:20", "n=Int:1", "n=Int:10", "n=Int:20", "n=Int:2"}},
  };
  for (const EmittedRowsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script listed(body(c.stmts));
    std::vector<std::string> into_list;
    for (const Row& row : listed.generate().emitted) into_list.push_back(velmora::testing::show_fields(row));
    EXPECT_EQ(into_list, c.rows);

    Script sunk(body(c.stmts));
    KeepingSink sink;
    Variables vars;
    std::vector<RuleStat> rules;
    ScriptLogSink log = [](std::string_view, std::uint64_t, std::string) {};
    // This run passes the optional sink as its last argument, with variables and rules of its own,
    // so nothing carries over from the run into the list.
    ScriptRowResult r = run_script_row(
        compile_script_block(*parse_script_body(*json::parse(body(c.stmts))), rules).value(), plan::new_empty_row(),
        0, vars, rules, log, &sink);
    // With a sink given, rows go there instead, and the list in the result stays empty.
    EXPECT_TRUE(r.emitted.empty());
    EXPECT_EQ(sink.rows, c.rows);
  }
}

struct RepeatCase {
  Value count;
  std::optional<std::int64_t> passes;  // none: the statement fails with `error`
  std::string error;
};

TEST(ScriptLoops, RepeatCounts) {
  const std::string not_a_count = "repeat: the number of iterations is not a non-negative number";
  // Fractions are cut off, so 2.9 gives two passes and 0.7 none, yet -0.5 is refused although
  // cutting would make it 0. One million passes are allowed and one more is not. 1e30 and Infinity
  // do not fit the counter and are reported as its largest value, 2^64 - 1. Text may be "1e2" or
  // "+4.5", but spaces around it are refused, unlike in a cast to int.
  const RepeatCase cases[] = {
      {I(0), 0, ""},
      {S("0"), 0, ""},
      {F(-0.0), 0, ""},
      {F(0.7), 0, ""},
      {F(2.9), 2, ""},
      {D("3.99"), 3, ""},
      {S("1e2"), 100, ""},
      {S("+4.5"), 4, ""},
      {I(1000000), 1000000, ""},
      {I(1000001), std::nullopt, "repeat: 1000001 iterations requested, the maximum is 1000000"},
      {S("Infinity"), std::nullopt, "repeat: 18446744073709551615 iterations requested, the maximum is 1000000"},
      {F(1e30), std::nullopt, "repeat: 18446744073709551615 iterations requested, the maximum is 1000000"},
      {S("3 "), std::nullopt, not_a_count},
      {S(" 3"), std::nullopt, not_a_count},
      {S("three"), std::nullopt, not_a_count},
      {B(true), std::nullopt, not_a_count},
      {N(), std::nullopt, not_a_count},
      {I(-1), std::nullopt, not_a_count},
      {F(-0.5), std::nullopt, not_a_count},
      {F(kNaN), std::nullopt, not_a_count},
      {J("3"), std::nullopt, not_a_count},
  };
  // The loop variable keeps its last value; passes are counted in a local variable.
  Script s(body({
      stmt({"Let", "passes", lit(0)}),
      stmt({"Repeat", fld("count"), "i",
            Json::array({stmt({"Let", "passes", bin("Add", local("passes"), lit(1))})})}),
      stmt({"Assign", "passes", local("passes")}),
      stmt({"Assign", "last", local("i")}),
  }));
  // One compiled script serves all the counts. This works because passes is set back to 0 by the
  // first Let and local variables do not outlive a row.
  for (const auto& c : cases) {
    ScriptRowResult r = s.run(make_row({{"count", c.count}}));
    if (!c.passes) {
      EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Error) << show(c.count);
      EXPECT_EQ(r.outcome.message, c.error) << show(c.count);
      continue;
    }
    ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Continue) << show(c.count) << ": " << r.outcome.message;
    EXPECT_EQ(*field(r.row, "passes"), I(*c.passes)) << show(c.count);
    // After n passes the counter still holds n. With no passes it was never set, so it reads as
    // Null rather than 0.
    EXPECT_EQ(*field(r.row, "last"), *c.passes == 0 ? N() : I(*c.passes)) << show(c.count);
  }
}

TEST(ScriptLoops, ForWalksJsonArrays) {
  // The loop variable and the row field share the name e without clashing, because locals and row
  // fields are separate inputs.
  Script s(body({
      stmt({"For", "e", fld("list"), Json::array({stmt({"Assign", "e", local("e")}), stmt({"Emit"})})}),
      stmt({"Assign", "last", local("e")}),
  }));
  ScriptRowResult r = s.run(make_row({{"list", J(R"([5, "a", null, {"k": 1}, 1.5, 18446744073709551615])")}}));
  ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Continue) << r.outcome.message;
  // Each element takes the kind its JSON value calls for: null becomes Null, an object stays Json,
  // and 18446744073709551615, being above the largest Int, becomes a Float.
  const Value want[] = {I(5), S("a"), N(), J(R"({"k": 1})"), F(1.5), F(18446744073709551615.0)};
  ASSERT_EQ(r.emitted.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_TRUE(same_value(*field(r.emitted[i], "e"), want[i])) << i << ": " << show(*field(r.emitted[i], "e"));
  }
  // The loop variable keeps the last element once the loop is over.
  EXPECT_EQ(*field(r.row, "last"), F(18446744073709551615.0));

  // An empty array is a valid list with no passes, not an error.
  r = s.run(make_row({{"list", J("[]")}}));
  EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Continue);
  EXPECT_TRUE(r.emitted.empty());

  // Only a Json array can be walked. The text "[1, 2]" is not parsed for the purpose, and Null is
  // an error rather than an empty list.
  for (const Value& bad : {S("[1, 2]"), J(R"({"a": 1})"), N(), I(3)}) {
    r = s.run(make_row({{"list", bad}}));
    EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Error) << show(bad);
    EXPECT_EQ(r.outcome.message, "for: the expression is not an array") << show(bad);
  }

  // One element more than the maximum of 1000000, to hit the limit exactly.
  Json big = Json::array();
  for (int i = 0; i < 1000001; ++i) big.push_back(0);
  r = s.run(make_row({{"list", Value::json(std::move(big))}}));
  EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Error);
  EXPECT_EQ(r.outcome.message, "for: 1000001 elements, the maximum is 1000000");
  // The length is checked before the first pass; otherwise the body would have emitted rows by the
  // time the error came.
  EXPECT_TRUE(r.emitted.empty());
}

}  // namespace
}  // namespace velmora::expr
