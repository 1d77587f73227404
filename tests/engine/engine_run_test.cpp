// The engine run: all lanes at once, the final event, the registry sweep and a sampler thread
// that cannot start.
#include <gtest/gtest.h>

#include <system_error>

#include "engine/engine_run.h"
#include "engine/keyed_registry.h"
#include "nodes/dir_watcher/watch_registries.h"
#include "engine_fixture.h"

namespace velmora::engine::test {

namespace dw = nodes::dir_watcher;
namespace {

using json::Json;

// Runs whole plans and judges them by the events on the bus and the rows in the sink.
class EngineRun : public EngineTest {
 protected:
  void run(std::vector<plan::LanePlan> lanes, EngineRunOptions options = {}) {
    run_bounded(rt_, run_engine(run_id_, std::move(lanes), {}, token_, std::move(options)));
  }
  // Exactly one final event, whichever it is.
  std::variant<monitor::RunCompleted, monitor::RunFailed> final_event() {
    auto completed = events_of_kind<monitor::RunCompleted>();
    auto failed = events_of_kind<monitor::RunFailed>();
    // EXPECT is used because ASSERT can't return from a function with a result. Callers check
    // index(): 0 is a completed run, 1 a failed one.
    EXPECT_EQ(completed.size() + failed.size(), 1u);
    if (!completed.empty()) return completed.front();
    if (!failed.empty()) return failed.front();
    return monitor::RunFailed{};
  }
};

TEST_F(EngineRun, RowsFlowThroughEveryLaneOfThePlan) {
  // Node ids differ across the lanes on purpose: the run's node_stats and the sink are both keyed
  // by node id alone, so a repeated id would mix two nodes.
  run({lane("A",
            {node("g", "test_generator", {{"rows", 5}}), node("c1", "test_collector"), node("c2", "test_collector")},
            {edge("g", "output", "c1", "input"), edge("g", "output", "c2", "input"), edge("g", "output", "c1", "input")}),
       lane("B",
            {node("g1", "test_generator", {{"rows", 2}}), node("g2", "test_generator", {{"rows", 3}}),
             node("c3", "test_collector")},
            {edge("g1", "output", "c3", "input"), edge("g2", "output", "c3", "input")})});
  auto final = final_event();
  ASSERT_EQ(final.index(), 0u);
  const monitor::RunCompleted& done = std::get<0>(final);
  EXPECT_EQ(done.stats.lanes_ok, 2u);
  EXPECT_EQ(done.stats.lanes_failed, 0u);
  EXPECT_EQ(done.elapsed_ms, done.stats.total_ms);
  // Both lanes report into one map: g, c1 and c2 from A, and g1, g2 and c3 from B.
  EXPECT_EQ(done.stats.node_stats.size(), 6u);
  EXPECT_EQ(done.stats.node_stats.at("c1").rows_in, 10u);  // two edges between the same ports
  EXPECT_EQ(sink().rows_of("c2").size(), 5u);
  // c3 merges 2 rows from g1 and 3 from g2. Only their number is checked, since the order between
  // two sources isn't fixed.
  EXPECT_EQ(sink().rows_of("c3").size(), 5u);
  auto c2 = sink().rows_of("c2");
  // c2 has a single source, so its rows must arrive as n = 1 to 5, in the order sent.
  for (std::size_t i = 0; i < c2.size(); ++i) EXPECT_EQ(int_field(c2[i], "n"), static_cast<std::int64_t>(i + 1));
}

TEST_F(EngineRun, APlanWithoutLanesCompletes) {
  run({});
  auto final = final_event();
  ASSERT_EQ(final.index(), 0u);
  EXPECT_EQ(std::get<0>(final).stats.lanes_ok, 0u);
  EXPECT_TRUE(std::get<0>(final).stats.node_stats.empty());
}

TEST_F(EngineRun, FailedLanesAreJoinedInTheOrderTheyFinished) {
  // "late" stands before "early" in the plan but fails after it: f2 first reads its input to the
  // end, and that input ends only when the sleeper is done after 1 s. Plan order would put B
  // first.
  run({lane("ok", {node("g", "test_generator", {{"rows", 1}})}),
       lane("late", {node("s", "test_sleeper", {{"seconds", 1}}), node("f2", "test_failer", {{"message", "B"}})},
            {edge("s", "output", "f2", "input")}),
       lane("early", {node("f1", "test_failer", {{"message", "A"}})})});
  auto final = final_event();
  ASSERT_EQ(final.index(), 1u);
  EXPECT_EQ(std::get<1>(final).error, "2 lanes failed — Node f1 failed: A  |  Node f2 failed: B");
}

TEST_F(EngineRun, OneFailedLaneGivesItsOwnError) {
  // The generators have no [rows], so they send nothing and succeed. With one failed lane the
  // error carries no count and no separator.
  run({lane("a", {node("g", "test_generator")}), lane("b", {node("f", "test_failer", {{"message", "A"}})}),
       lane("c", {node("g2", "test_generator")})});
  auto final = final_event();
  ASSERT_EQ(final.index(), 1u);
  EXPECT_EQ(std::get<1>(final).error, "Node f failed: A");
}

TEST_F(EngineRun, ASamplerThreadThatCannotStartFailsTheRunInsteadOfHanging) {
  EngineRunOptions options;
  // Throws the exception type that std::thread uses when the system can't create a thread, so the
  // run meets the failure at the same point.
  options.start_sampler_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  run({lane("a", {node("g", "test_generator", {{"rows", 1}})})}, std::move(options));
  auto final = final_event();
  ASSERT_EQ(final.index(), 1u);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(std::get<1>(final).error.starts_with("cannot create the memory sampler thread: ")) << std::get<1>(final).error;
  EXPECT_TRUE(events_of_kind<monitor::NodeStarted>().empty());
}

TEST_F(EngineRun, TheSweepRemovesOnlyThisRunsEntries) {
  const std::string mine = format_node_key(run_id_, "w");
  // The other run's id is this one with a "0" added, so a sweep that matched just the leading text
  // of the run id would remove its entries too.
  const std::string other = format_node_key(run_id_ + "0", "w");
  dw::watch_subscriptions().put(mine, {dw::RawFileEvent{dw::RawEventKind::create, {"/a"}}});
  dw::watch_subscriptions().put(other, {dw::RawFileEvent{dw::RawEventKind::create, {"/b"}}});
  dw::active_watchers().put(mine, std::make_shared<int>(1));
  dw::active_watchers().put(other, std::make_shared<int>(2));
  // A plan without lanes is enough, so the sweep doesn't depend on a node having run.
  run({});
  EXPECT_FALSE(dw::watch_subscriptions().contains(mine));
  EXPECT_TRUE(dw::watch_subscriptions().contains(other));
  EXPECT_FALSE(dw::active_watchers().contains(mine));
  EXPECT_TRUE(dw::active_watchers().contains(other));
  // The sweep leaves the other run's entries in place, so the test takes them out itself and later
  // tests don't find them.
  EXPECT_EQ(dw::take_watch_subscription(other).size(), 1u);
  dw::active_watchers().take(other);
}

}  // namespace
}  // namespace velmora::engine::test
