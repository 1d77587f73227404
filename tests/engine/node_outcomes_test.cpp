// Node outcomes: error rows on catch ports and at the error handler, lane aborts, completion
// waits, crashes and the lane failure message.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace velmora::engine::test {
namespace {

// The suite is named after what it tests; the fixture is shared.
using NodeOutcomes = EngineTest;

using json::Json;

// The message is set on the config itself, beside whatever advanced() builds from the options,
// because it belongs to the test body and not to the run options.
Json failing(const char* message, Json options = Json::object()) {
  Json config = advanced(std::move(options));
  config["message"] = message;
  return config;
}

// f is marked critical, yet its error is caught by c. Catching makes the failure harmless to the
// lane: the row arrives with _error_critical "false" and the session succeeds, while f's own
// result and its NodeFailed event still carry the error.
TEST_F(NodeOutcomes, FailureHandledOnTheCatchPortKeepsTheLaneGoing) {
  auto r = run_session(lane("L", {node("f", "test_failer", failing("boom", {{"onError", "catch"}, {"critical", "true"}})),
                                  node("c", "test_collector"), node("eh", "error_handler"), node("after", "test_collector")},
                            {edge("f", "catch", "c", "input"), edge("eh", "error_out", "after", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().at("f").error, "boom");
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_field(rows[0], "_error_critical"), "false");
  EXPECT_EQ(text_field(rows[0], "_error_source"), "node");
  EXPECT_EQ(text_field(rows[0], "_error_node_type"), "test_failer");
  EXPECT_TRUE(sink().rows_of("after").empty());  // a handled error never reaches the handler
  auto failed = events_of_kind<monitor::NodeFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "boom");
  // Other nodes may log too, so the loop looks for one matching entry and does not depend on
  // position or count.
  bool warned = false;
  for (auto& log : events_of_kind<monitor::NodeLog>()) {
    warned |= log.message == "f: error handled on the catch port — the lane continues" && log.level == "warn";
  }
  EXPECT_TRUE(warned);
}

// onError asks for the catch port, but no edge leaves it, so the row goes to the error handler.
// The handler has no incoming edge here: error rows reach it without one. The lane then counts as
// failed.
TEST_F(NodeOutcomes, WithoutACatchEdgeTheErrorHandlerGetsTheRow) {
  auto r = run_session(lane("L", {node("f", "test_failer", failing("boom", {{"onError", "catch"}, {"excludeFromErrorLog", "true"}})),
                                  node("eh", "error_handler"), node("after", "test_collector")},
                            {edge("eh", "error_out", "after", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node f failed: boom");
  auto completed = events_of_kind<monitor::NodeCompleted>();
  auto handler = std::find_if(completed.begin(), completed.end(), [](auto& c) { return c.node_id == "eh"; });
  ASSERT_NE(handler, completed.end());
  // One row in and none out separates a row that was dropped from a row that never came, which an
  // empty collector alone could not do.
  EXPECT_EQ(handler->stats.rows_in, 1u);
  // The row is excluded from the error log: the handler drops it.
  EXPECT_EQ(handler->stats.rows_out, 0u);
  EXPECT_TRUE(sink().rows_of("after").empty());
}

TEST_F(NodeOutcomes, ACatchConsumerThatHasEndedSendsTheRowToTheHandler) {
  // The catch consumer is refused (no body) and has released its input before f fails.
  Json config = failing("boom", {{"onError", "catch"}});
  // Makes f hold back until the consumer has ended. Without it f could fail while the input is
  // still open, and the test would not fix which route the row takes.
  config["wait_for"] = "gone";
  auto r = run_session(lane("L", {node("f", "test_failer", config),
                                  node("gone", "no_such_kind"), node("eh", "error_handler"), node("after", "test_collector")},
                            {edge("f", "catch", "gone", "input"), edge("eh", "error_out", "after", "input")}));
  ASSERT_FALSE(r.ok());
  // The refused node fails as well, but f comes first in the lane's list and so gives the lane its
  // message.
  EXPECT_EQ(r.error(), "Node f failed: boom");
  EXPECT_EQ(sink().rows_of("after").size(), 2u);  // f's row and the refused node's own row
}

// slow and f share no edge, so the interruption can't have travelled along the data flow; it comes
// from the abort of the whole lane.
TEST_F(NodeOutcomes, ACriticalFailureAbortsTheLaneThroughTheHandler) {
  auto r = run_session(lane("L", {node("slow", "test_sleeper"), node("f", "test_failer", failing("bad", {{"critical", "true"}})),
                                  node("eh", "error_handler"), node("after", "test_collector")},
                            {edge("eh", "error_out", "after", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node f failed: bad");
  auto interrupted = events_of_kind<monitor::NodeInterrupted>();
  // Only slow is interrupted. f ended by its own failure, and the handler and its collector still
  // run to their end, since the row has to come out at "after".
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].node_id, "slow");
  EXPECT_EQ(interrupted[0].reason, "critical error on f");
  auto rows = sink().rows_of("after");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_field(rows[0], "_error_critical"), "true");
}

// The reason begins with "stop deliberato:" and the lane ends well, while the plain reason "why"
// in the next test makes it fail. Code that builds such reasons must keep that wording.
TEST_F(NodeOutcomes, ADeliberateStopInterruptsOthersButNotItself) {
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 3}}), node("slow", "test_sleeper"),
                                  node("stop", "test_aborter", {{"reason", "stop deliberato: done"}}), node("eh", "error_handler")},
                            {edge("g", "output", "stop", "input"), edge("g", "output", "slow", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();  // a deliberate stop is a successful lane
  EXPECT_TRUE(r.value().count("stop"));
  auto interrupted = events_of_kind<monitor::NodeInterrupted>();
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].node_id, "slow");
  EXPECT_EQ(interrupted[0].reason, "stop deliberato: done");
  // g had already emitted its 3 rows, so it is not reported as interrupted; a log entry tells that
  // the rows were not fully processed.
  bool downstream_warning = false;
  for (auto& log : events_of_kind<monitor::NodeLog>()) {
    downstream_warning |= log.message == "g: downstream pipeline interrupted, the 3 emitted rows were not fully processed";
  }
  EXPECT_TRUE(downstream_warning);
}

TEST_F(NodeOutcomes, AnInterruptionReasonDecidesTheLaneMessage) {
  // A reason of blanks counts as no reason, so the message ends without a colon; any other text is
  // appended after one.
  for (auto [reason, message] : {std::pair{"   ", "Lane interrupted"}, std::pair{"why", "Lane interrupted: why"}}) {
    auto r = run_session(lane("L", {node("a", "test_aborter", {{"reason", reason}})}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
  }
}

TEST_F(NodeOutcomes, TheFirstFailureInStartOrderNamesTheLane) {
  // "late" starts first but fails after "early" has failed.
  auto r = run_session(lane("L", {node("late", "test_failer", {{"message", "second"}}), node("g", "test_generator", {{"rows", 1}}),
                                  node("early", "test_failer", {{"message", "first"}})},
                            {edge("g", "output", "late", "input")}));
  ASSERT_FALSE(r.ok());
  // The message follows the order in which nodes start, not the order in which they fail, so
  // "second" wins over "first".
  EXPECT_EQ(r.error(), "Node late failed: second");
}

TEST_F(NodeOutcomes, ACrashIsReportedAsAPanic) {
  auto r = run_session(lane("L", {node("x", "test_crasher", {{"message", "boom"}})}));
  ASSERT_FALSE(r.ok());
  // The task number changes from run to run, so only its shape is checked. MatchesRegex has to
  // match the whole text, so the words around the number are still fixed exactly.
  EXPECT_THAT(r.error(), ::testing::MatchesRegex("Panic in node x: task [0-9]+ panicked with message \"boom\""));
  auto failed = events_of_kind<monitor::NodeFailed>();
  ASSERT_EQ(failed.size(), 1u);
  // The event words the same crash differently: it starts with "panic:" and leaves out the node,
  // which the event names separately.
  EXPECT_THAT(failed[0].error, ::testing::MatchesRegex("panic: task [0-9]+ panicked with message \"boom\""));
}

// The wait covers indirect successors: a hangs on b's catch port, not on w. The result is sorted,
// although b is listed before a, and leaves out ok, which did not fail. The edge to ghost names no
// node of the lane, and must not keep the wait open.
TEST_F(NodeOutcomes, CompletionWaitsReportFailedDownstreamNodesSorted) {
  auto r = run_session(lane("L", {node("w", "test_waiter"), node("g", "test_generator", {{"rows", 2}}),
                                  node("b", "test_failer", {{"message", "x"}}), node("a", "test_failer", {{"message", "y"}}),
                                  node("ok", "test_collector")},
                            {edge("g", "output", "w", "input"), edge("w", "output", "b", "input"), edge("b", "catch", "a", "input"),
                             edge("w", "output", "ok", "input"), edge("w", "other", "ghost", "input")}));
  ASSERT_FALSE(r.ok());
  // The map is read directly here, so the test takes the sink's mutex itself.
  std::lock_guard lock(sink().mutex);
  EXPECT_EQ(sink().failed_downstream["w"], (std::vector<std::string>{"a", "b"}));
}

TEST_F(NodeOutcomes, ACrashedNodeStillEndsTheWaitOfItsUpstream) {
  // Without a failed signal for the crashed node the waiter would wait for ever.
  auto r = run_session(lane("L", {node("w", "test_waiter"), node("x", "test_crasher", {{"message", "boom"}})},
                            {edge("w", "output", "x", "input")}));
  ASSERT_FALSE(r.ok());
  std::lock_guard lock(sink().mutex);
  // A crash counts as a failure for the waiting node, just like an error that a body returns.
  EXPECT_EQ(sink().failed_downstream["w"], (std::vector<std::string>{"x"}));
}

TEST_F(NodeOutcomes, TheErrorHandlerIsNeverWaitedFor) {
  // The waiter feeds the handler by an edge; the handler ends only after the waiter's own
  // error-row sender is gone, so waiting for it would never end.
  auto r = run_session(lane("L", {node("w", "test_waiter"), node("eh", "error_handler")}, {edge("w", "output", "eh", "input")}));
  // That the session ends at all is the main result here; the empty list then shows that the
  // handler is not counted as failed either.
  ASSERT_TRUE(r.ok()) << r.error();
  std::lock_guard lock(sink().mutex);
  EXPECT_TRUE(sink().failed_downstream["w"].empty());
}

}  // namespace
}  // namespace velmora::engine::test
