/*
 * Exercises the named counters behind the next, current and reset expression functions, from
 * reading start values up to whole engine sessions. Counter plans and lane variables are built
 * into settings, a CounterScope counts by those settings, and a registry hands out one scope per
 * node id. A call finds its scope through the SequenceHookScope installed on the calling thread.
 * The last tests run lanes through the engine, and the drawing nodes there record their values in
 * a global map guarded by a mutex. Engine sessions keep their counters in a global store, so these
 * tests also remove their run from it.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/counter_registry.h"
#include "engine/engine_run.h"
#include "engine/node_dispatch.h"
#include "engine_fixture.h"
#include "expr/builtin_functions.h"
#include "expr/sequence_hook.h"
#include "plan/decimal.h"
#include "support/show_value.h"

namespace velmora::engine {
namespace {

using plan::Value;
using testing::show_value;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Value S(std::string s) { return Value::string(std::move(s)); }
Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::floating(d); }
// The text must parse as a decimal, since the result is dereferenced directly.
Value D(const char* text) { return Value::decimal(*plan::Decimal::parse(text)); }

plan::CounterPlan counter(std::string name, std::int64_t step, plan::CounterReset reset = plan::CounterReset::Run) {
  return plan::CounterPlan{std::move(name), step, reset};
}

// Calls go the way expressions make them: through the expression layer's entry, with the
// node's scope installed on the thread.
std::string call(CounterScope& scope, std::string_view fn, std::vector<Value> args) {
  // The hook needs a name so that it lives until the return; an unnamed temporary would be gone
  // before the call below.
  expr::SequenceHookScope hook(&scope);
  return show_value(expr::call_builtin_function(fn, std::move(args)));
}

class Counters : public ::testing::Test {
 protected:
  std::shared_ptr<CounterScope> scope_with(std::vector<plan::CounterPlan> counters, plan::LaneVariables vars = {}) {
    auto settings = std::make_shared<const CounterSettings>(build_counter_settings(counters, vars));
    return std::make_shared<CounterScope>(settings);
  }
};

TEST(CounterValues, WholeNumbersFromValues) {
  struct Case {
    Value value;
    std::optional<std::int64_t> expected;
  };
  // Out-of-range input depends on its type: the float 1e300 saturates to kMax, while a decimal of
  // twenty nines gives nothing. The same twenty nines as a string saturate again. The string 1e999
  // lies beyond even a double and gives nothing, like an infinity.
  const Case cases[] = {
      {I(-7), -7},
      {F(100.0), 100},
      {F(2.5), std::nullopt},
      {F(1e300), kMax},
      {F(-1e300), kMin},
      {F(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {F(std::numeric_limits<double>::infinity()), std::nullopt},
      {D("12.000"), 12},
      {D("-3"), -3},
      {D("12.5"), std::nullopt},
      {D("99999999999999999999"), std::nullopt},
      {S(" 7 "), 7},
      {S("+7"), 7},
      {S("-9223372036854775808"), kMin},
      {S("99999999999999999999"), kMax},  // read as a whole float, saturated
      {S("1e3"), 1000},
      {S("100.0"), 100},
      {S("2.5"), std::nullopt},
      {S("abc"), std::nullopt},
      {S(""), std::nullopt},
      {S("+"), std::nullopt},
      {S("0x10"), std::nullopt},
      {S("1 0"), std::nullopt},
      {S("inf"), std::nullopt},
      {S("1e999"), std::nullopt},
      {Value::null(), std::nullopt},
      {Value::boolean(true), std::nullopt},
      {Value::date("2024-01-01"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_as_integer(c.value), c.expected) << show_value(c.value);
}

TEST(CounterValues, SettingsOfDeclaredAndUndeclaredCounters) {
  plan::LaneVariables vars{{"seq", S("100")}, {"a", I(5)}, {"txt", S("x")}, {" b ", F(3.0)}};
  CounterSettings settings = build_counter_settings(
      {counter("a", 0), counter("neg", -5, plan::CounterReset::Session), counter(" b ", 2), counter("  ", 3),
       counter("a", 4)},
      vars);
  // txt is the variable left out, because "x" does not read as a whole number.
  EXPECT_EQ(settings.whole_variables.size(), 3u);
  // The later declaration of a replaces the earlier one; blank names are skipped.
  EXPECT_EQ(settings.declared.size(), 3u);
  // The spec holds start, step and reset: the start 5 comes from the variable a, the step 4 from
  // the later declaration.
  EXPECT_EQ(lookup_counter_settings(settings, "a"), (CounterSpec{5, 4, plan::CounterReset::Run}));
  // No variable is called neg, so it starts at 1.
  EXPECT_EQ(lookup_counter_settings(settings, "neg"), (CounterSpec{1, -5, plan::CounterReset::Session}));
  // Declared names are kept untrimmed, and so is the variable they start from.
  EXPECT_EQ(lookup_counter_settings(settings, " b "), (CounterSpec{3, 2, plan::CounterReset::Run}));
  // Without its blanks, b matches neither the declaration nor the variable and gets the defaults:
  // start 1, step 1, reset per run.
  EXPECT_EQ(lookup_counter_settings(settings, "b"), (CounterSpec{1, 1, plan::CounterReset::Run}));
  // An undeclared counter still starts from the variable of its name.
  EXPECT_EQ(lookup_counter_settings(settings, "seq"), (CounterSpec{100, 1, plan::CounterReset::Run}));
  EXPECT_EQ(lookup_counter_settings(settings, "txt"), (CounterSpec{1, 1, plan::CounterReset::Run}));
  // A declared step of 0 is replaced by 1, so the counter still moves.
  EXPECT_EQ(lookup_counter_settings(build_counter_settings({counter("zeroed", 0)}, {}), "zeroed"),
            (CounterSpec{1, 1, plan::CounterReset::Run}));
}

TEST_F(Counters, NextCurrentAndStarts) {
  auto plain = scope_with({});
  // Before the first draw there is no current value, and asking for it draws nothing: the next
  // call still gives 1.
  EXPECT_EQ(call(*plain, "current", {S("seq")}), "Null:");
  EXPECT_EQ(call(*plain, "next", {S("seq")}), "Int:1");
  EXPECT_EQ(call(*plain, "NEXT", {S("seq")}), "Int:2");  // names reach the counters lower-cased
  EXPECT_EQ(call(*plain, "next", {S("seq")}), "Int:3");
  EXPECT_EQ(call(*plain, "current", {S("seq")}), "Int:3");

  for (Value start : {I(100), S("100"), F(100.0)}) {
    auto scope = scope_with({}, {{"seq", start}});
    // The first draw returns the start itself; the step is added from the second draw on.
    EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:100") << show_value(start);
    EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:101") << show_value(start);
  }

  // A step of 0 counts by 1. A step of -5 from the default start runs 1, 1 - 5 = -4, then -9.
  auto stepped = scope_with({counter("zero", 0), counter("down", -5)});
  for (const char* expected : {"Int:1", "Int:2", "Int:3"}) EXPECT_EQ(call(*stepped, "next", {S("zero")}), expected);
  for (const char* expected : {"Int:1", "Int:-4", "Int:-9"}) EXPECT_EQ(call(*stepped, "next", {S("down")}), expected);
}

TEST_F(Counters, ResetSetsTheFollowingNext) {
  auto scope = scope_with({counter("seq", 10)}, {{"seq", I(3)}});
  EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:3");
  // reset leaves the counter as if undrawn, with 50 as its new start. That is why current gives
  // Null, next gives 50 unchanged, and the draw after it adds the step of 10.
  EXPECT_EQ(call(*scope, "reset", {S("seq"), I(50)}), "Null:");
  EXPECT_EQ(call(*scope, "current", {S("seq")}), "Null:");
  EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:50");
  EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:60");

  struct Case {
    std::vector<Value> args;
    const char* first_next;
  };
  const Case cases[] = {
      {{S("seq")}, "Int:3"},                        // back to the start
      {{S("seq"), S("abc")}, "Int:3"},              // an unusable value counts as none
      {{S("seq"), F(2.5)}, "Int:3"},
      {{S("seq"), S("7")}, "Int:7"},
      {{S("seq"), I(-2), S("ignored")}, "Int:-2"},  // arguments after the second are ignored
  };
  for (const Case& c : cases) {
    // This draw moves the counter on, so that a reset without effect would show. In the first case
    // it gives 70, and the checked draw would then be 80 instead of 3.
    call(*scope, "next", {S("seq")});
    EXPECT_EQ(call(*scope, "reset", c.args), "Null:");
    EXPECT_EQ(call(*scope, "next", {S("seq")}), c.first_next) << show_value(c.args.back());
  }
  // reset on a counter never drawn creates it: current stays Null, next takes the value.
  EXPECT_EQ(call(*scope, "reset", {S("fresh"), I(9)}), "Null:");
  EXPECT_EQ(call(*scope, "current", {S("fresh")}), "Null:");
  EXPECT_EQ(call(*scope, "next", {S("fresh")}), "Int:9");
}

TEST_F(Counters, CounterNamesAreTrimmedAndBadArgumentsChangeNothing) {
  auto scope = scope_with({counter(" padded ", 100)});
  EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:1");
  EXPECT_EQ(call(*scope, "next", {S("  seq\t")}), "Int:2");
  EXPECT_EQ(call(*scope, "current", {S("\u00a0seq")}), "Int:2");  // Unicode white space too

  // No argument, a blank name, a number and Null all name no counter; the integer 42 is not turned
  // into the name "42".
  const std::vector<std::vector<Value>> bad = {{}, {S("")}, {S("   ")}, {I(42)}, {Value::null()}};
  for (const auto& args : bad) {
    for (const char* fn : {"next", "current", "reset"}) EXPECT_EQ(call(*scope, fn, args), "Null:") << fn;
  }
  // The last good draw gave 2, so getting 3 shows that none of the bad calls moved seq.
  EXPECT_EQ(call(*scope, "next", {S("seq")}), "Int:3");

  // A declaration with blanks around its name is never reached: calls trim, so the counter
  // "padded" runs on the default settings.
  EXPECT_EQ(call(*scope, "next", {S(" padded ")}), "Int:1");
  // With the declared step of 100 this would be 101.
  EXPECT_EQ(call(*scope, "next", {S(" padded ")}), "Int:2");
}

TEST_F(Counters, OverflowGivesNullAndKeepsTheCounter) {
  // Both counters start at the edge of the 64-bit range, so the first draw still fits and the
  // second would step outside it.
  auto scope = scope_with({counter("down", -1)}, {{"up", I(kMax)}, {"down", I(kMin)}});
  EXPECT_EQ(call(*scope, "next", {S("up")}), "Int:9223372036854775807");
  EXPECT_EQ(call(*scope, "next", {S("up")}), "Null:");
  // The failed draw left the last value in place; it neither wrapped around nor cleared the
  // counter.
  EXPECT_EQ(call(*scope, "current", {S("up")}), "Int:9223372036854775807");
  EXPECT_EQ(call(*scope, "next", {S("down")}), "Int:-9223372036854775808");
  EXPECT_EQ(call(*scope, "next", {S("down")}), "Null:");
  EXPECT_EQ(call(*scope, "current", {S("down")}), "Int:-9223372036854775808");
}

TEST_F(Counters, WithoutACounterContext) {
  // Outside a node task: next gives 1 and changes nothing; calls naming no counter give Null.
  EXPECT_EQ(show_value(expr::call_builtin_function("next", {S("seq")})), "Int:1");
  // Still 1 after the call above, because without a scope there is nowhere to keep a value.
  EXPECT_EQ(show_value(expr::call_builtin_function("Next", {S("seq")})), "Int:1");
  EXPECT_EQ(show_value(expr::call_builtin_function("next", {})), "Null:");
  EXPECT_EQ(show_value(expr::call_builtin_function("next", {S(" ")})), "Null:");
  EXPECT_EQ(show_value(expr::call_builtin_function("current", {S("seq")})), "Null:");
  EXPECT_EQ(show_value(expr::call_builtin_function("reset", {S("seq"), I(4)})), "Null:");
  // The empty optional says that the name is no counter function at all, which differs from a
  // counter function returning Null.
  EXPECT_FALSE(expr::call_sequence_function("nextval", {S("seq")}).has_value());
}

TEST_F(Counters, ScopesPerNodeAndSessionsOfALane) {
  CounterRegistryStore store;
  const std::vector<plan::CounterPlan> plans = {counter("run_seq", 1), counter("session_seq", 1, plan::CounterReset::Session)};
  // A registry belongs to a run id and a lane name together. The variables passed here make
  // session_seq start at 10.
  auto first = store.registry_for_session("r1", "lane", plans, {{"session_seq", I(10)}});
  auto a = first->scope_for("a");
  auto b = first->scope_for("b");
  // Asking again for the same node id returns the same scope object, so a node finds its counts
  // again.
  EXPECT_EQ(a, first->scope_for("a"));
  for (auto* scope : {a.get(), b.get()}) {
    EXPECT_EQ(call(*scope, "next", {S("run_seq")}), "Int:1");  // two nodes count independently
  }
  // These draws leave node a with run_seq at 2, session_seq at 11 and undeclared at 1, the state
  // that the second session is compared with.
  call(*a, "next", {S("run_seq")});
  call(*a, "next", {S("session_seq")});
  call(*a, "next", {S("session_seq")});
  call(*a, "next", {S("undeclared")});
  EXPECT_EQ(call(*a, "current", {S("session_seq")}), "Int:11");

  // The next session of the lane in the run: same registry, settings kept (not rebuilt from
  // this session's variables), "session" counters started again.
  auto second = store.registry_for_session("r1", "lane", {}, {{"session_seq", I(500)}});
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->scope_for("a"), a);
  EXPECT_EQ(call(*a, "current", {S("session_seq")}), "Null:");
  // The restart goes back to the first session's start of 10; the 500 passed with the second
  // session has no effect.
  EXPECT_EQ(call(*a, "next", {S("session_seq")}), "Int:10");
  EXPECT_EQ(call(*a, "next", {S("run_seq")}), "Int:3");
  // An undeclared counter resets per run by default, so it carries on across sessions like
  // run_seq.
  EXPECT_EQ(call(*a, "next", {S("undeclared")}), "Int:2");

  // Another lane, another run: registries of their own.
  auto other_lane = store.registry_for_session("r1", "lane2", plans, {});
  auto other_run = store.registry_for_session("r10", "lane", plans, {});
  EXPECT_NE(other_lane, first);
  EXPECT_NE(other_run, first);
  EXPECT_EQ(call(*other_run->scope_for("a"), "next", {S("run_seq")}), "Int:1");

  // The run's end removes its registries only: r10 merely begins with r1.
  EXPECT_EQ(store.size(), 3u);
  store.remove_run("r1");
  EXPECT_EQ(store.size(), 1u);
  auto fresh = store.registry_for_session("r1", "lane", plans, {});
  // first still holds the removed registry, so the new one cannot have the same address and the
  // comparison is reliable.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(store.registry_for_session("r10", "lane", plans, {}), other_run);
}

TEST_F(Counters, ConcurrentDrawsNeverRepeatAValue) {
  auto scope = scope_with({});
  constexpr int kThreads = 4, kDraws = 2000;
  // Sized before the threads start, and each thread appends only to its own element, so the
  // results need no lock.
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      // The hook applies to one thread, so each thread installs its own, all pointing at the one
      // shared scope.
      expr::SequenceHookScope hook(scope.get());
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(expr::call_builtin_function("next", {S("seq")}).as_int());
    });
  }
  for (auto& th : threads) th.join();
  // The set drops repeated values, so a value drawn twice would make it smaller than 4 * 2000 =
  // 8000.
  std::set<std::int64_t> all;
  for (const auto& values : drawn) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
  // With 8000 distinct values counted up from 1, a highest value of 8000 also means that no number
  // was skipped.
  EXPECT_EQ(*all.rbegin(), kThreads * kDraws);
}

// test_counter_drawer: draws next of each counter in [counters], [draws] times, the way a
// body evaluates expressions: with its scope installed around the synchronous work only.
std::mutex drawn_mutex;
std::map<std::string, std::vector<std::string>> drawn;  // node id -> "name=value"

asio::awaitable<Result<monitor::NodeStats>> counter_drawer(NodeContext ctx, NodePorts) {
  std::vector<std::string> values;
  {
    // The enclosing block ends the hook before the coroutine finishes. A hook tied to the thread
    // must not stay open across a suspension, since a coroutine may resume on another thread.
    expr::SequenceHookScope hook(ctx.counters.get());
    // Each round draws every listed counter once, so the recorded values alternate between the
    // names.
    for (int i = 0; i < ctx.config.value("draws", 1); ++i) {
      for (const auto& name : ctx.config.at("counters")) {
        Value v = expr::call_builtin_function("next", {S(name.get<std::string>())});
        values.push_back(name.get<std::string>() + "=" + plan::value_to_text(v));
      }
    }
  }
  // Nodes of a lane may finish on different threads, so the shared map is locked, but only for the
  // copy and not during the draws.
  std::lock_guard lock(drawn_mutex);
  auto& mine = drawn[ctx.node_id()];
  mine.insert(mine.end(), values.begin(), values.end());
  co_return monitor::NodeStats{};
}

class LaneCounters : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    static std::once_flag once;
    // SetUp runs before every test, while the node kind stays registered for the whole process,
    // hence the one-time guard.
    std::call_once(once, [] { register_test_node_kind("test_counter_drawer", PortShape::main_in_out, false, counter_drawer); });
    std::lock_guard lock(drawn_mutex);
    // Draws left by an earlier test would otherwise be mixed into this one, since the drawer
    // appends.
    drawn.clear();
  }
  // Nodes x and y share one config: two rounds over two counters, so each records four values per
  // session. Only session_seq has a variable to start from; run_seq begins at 1.
  plan::LanePlan counting_lane() {
    json::Json config = {{"counters", {"run_seq", "session_seq"}}, {"draws", 2}};
    plan::LanePlan l = test::lane("L", {test::node("x", "test_counter_drawer", config), test::node("y", "test_counter_drawer", config)});
    l.counters = {counter("run_seq", 1), counter("session_seq", 1, plan::CounterReset::Session)};
    l.variables = {{"session_seq", I(10)}};
    return l;
  }
  std::vector<std::string> take(const std::string& node_id) {
    std::lock_guard lock(drawn_mutex);
    // Hands over the node's list and leaves an empty one, so that the next session's draws can be
    // checked alone.
    return std::exchange(drawn[node_id], {});
  }
};

TEST_F(LaneCounters, NodesCountApartAndSessionsCarryOn) {
  ASSERT_TRUE(run_session(counting_lane()).ok());
  const std::vector<std::string> first = {"run_seq=1", "session_seq=10", "run_seq=2", "session_seq=11"};
  EXPECT_EQ(take("x"), first);
  EXPECT_EQ(take("y"), first);

  // The second session finds the counters of the first: run_seq goes on from 2 to 3, while
  // session_seq starts again at 10.
  ASSERT_TRUE(run_session(counting_lane()).ok());
  const std::vector<std::string> second = {"run_seq=3", "session_seq=10", "run_seq=4", "session_seq=11"};
  EXPECT_EQ(take("x"), second);
  EXPECT_EQ(take("y"), second);
  // Running sessions alone leaves the counters in the global store, as the second session shows,
  // so the test removes them.
  CounterRegistryStore::global().remove_run(run_id_);
}

TEST_F(LaneCounters, ScriptNodesDrawFromTheirOwnScope) {
  using json::Json;
  // The JSON form of a script that assigns NEXT("seq") to the field k, evaluated for each row.
  Json next = Json::array({"FunctionCall", "NEXT", Json::array({Json::array({"Literal", "seq"})})});
  Json body = Json::array({Json::array({"Assign", "k", next})});
  plan::LanePlan l = test::lane("L",
                                {test::node("g", "test_generator", {{"rows", 3}}),
                                 test::node("s", "script", Json::object(), Json{{"props", {{"body", body}}}}),
                                 test::node("c", "test_collector")},
                                {test::edge("g", "output", "s", "input"), test::edge("s", "output", "c", "input")});
  l.counters = {counter("seq", 5)};
  ASSERT_TRUE(run_session(l).ok());
  std::vector<std::int64_t> numbers;
  for (const plan::Row& row : test::sink().rows_of("c")) numbers.push_back(test::int_field(row, "k"));
  // Three rows with step 5 give 1, 6 and 11. If the script node did not install its scope, each
  // row would get 1, the answer outside a counter context.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 6, 11}));
  CounterRegistryStore::global().remove_run(run_id_);
}

TEST_F(LaneCounters, TheRunsEndDropsItsCounters) {
  ::testing::internal::CaptureStderr();
  // Goes through run_engine, which covers the whole run including its end, and not through
  // run_session as above.
  test::run_bounded(rt_, run_engine(run_id_, {counting_lane()}, {}, token_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(take("x"), (std::vector<std::string>{"run_seq=1", "session_seq=10", "run_seq=2", "session_seq=11"}));
  // A session of the same run and lane after the end would start from scratch.
  auto fresh = CounterRegistryStore::global().registry_for_session(run_id_, "L", {}, {});
  // No counters or variables are passed, so a new registry starts run_seq at 1; one left over from
  // the run would give 3.
  EXPECT_EQ(call(*fresh->scope_for("x"), "next", {S("run_seq")}), "Int:1");
  // The lookup above created a new entry for this run in the global store, so it has to be removed
  // here.
  CounterRegistryStore::global().remove_run(run_id_);
}

}  // namespace
}  // namespace velmora::engine
