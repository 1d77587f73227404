// The node task: a single attempt or retries with their warnings, the pause raced with
// termination, and the time limit of an attempt.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;

class NodeTask : public EngineTest {
 protected:
  // Keeps the order in which the warnings were recorded. The tests compare the whole list, so an
  // extra warning fails them as well.
  std::vector<std::string> warnings_of(const std::string& node_id) {
    std::vector<std::string> out;
    for (auto& log : events_of_kind<monitor::NodeLog>()) {
      if (log.node_id == node_id && log.level == "warn") out.push_back(log.message);
    }
    return out;
  }
  // Each attempt reports its own start, so this count is the number of attempts made.
  int started(const std::string& node_id) {
    int n = 0;
    for (auto& e : events_of_kind<monitor::NodeStarted>()) n += e.node_id == node_id;
    return n;
  }
};

// retryCount counts the attempts after the first, so 2 gives three in all. Only an attempt that is
// followed by another one logs a warning; the third failure becomes the node's error, with the
// number of retries added.
TEST_F(NodeTask, RetriesUntilExhaustedWithTheirWarnings) {
  Json config = advanced({{"onError", "retry_handler"}, {"retryCount", "2"}});
  config["fail_attempts"] = 10;
  auto r = run_session(lane("L", {node("src", "test_generator", config)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node src failed: attempt 3 failed (after 2 retries)");
  EXPECT_EQ(warnings_of("src"), (std::vector<std::string>{"Attempt failed: attempt 1 failed — retry 1/2 in 0 s",
                                                          "Attempt failed: attempt 2 failed — retry 2/2 in 0 s"}));
  EXPECT_EQ(started("src"), 3);
}

TEST_F(NodeTask, ARetrySucceedsAndDownstreamEndsOnlyAfterTheLastAttempt) {
  Json config = advanced({{"onError", "retry_handler"}, {"retryCount", "3"}, {"retryDelaySec", "1"}});
  // Only the first attempt fails, so the second one delivers the rows. The collector gets all 4,
  // which means that its input stayed open through the failed attempt and the pause of 1 s.
  config["fail_attempts"] = 1;
  config["rows"] = 4;
  auto r = run_session(lane("L", {node("src", "test_generator", config), node("c", "test_collector")},
                            {edge("src", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink().rows_of("c").size(), 4u);
  EXPECT_EQ(warnings_of("src"), (std::vector<std::string>{"Attempt failed: attempt 1 failed — retry 1/3 in 1 s"}));
}

// Three retries are allowed, but the 5 rows are already with the collector, and a second run would
// send them again. The error therefore carries no retry count.
TEST_F(NodeTask, AnAttemptThatEmittedRowsIsNotRetried) {
  Json config = advanced({{"onError", "retry_handler"}, {"retryCount", "3"}});
  config["rows"] = 5;
  config["fail"] = "broke";
  auto r = run_session(lane("L", {node("src", "test_generator", config), node("c", "test_collector")},
                            {edge("src", "output", "c", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node src failed: broke");
  EXPECT_EQ(warnings_of("src"),
            (std::vector<std::string>{"Not retried: the failed attempt had already emitted 5 rows (a retry would duplicate them)"}));
  EXPECT_EQ(sink().rows_of("c").size(), 5u);
  EXPECT_EQ(started("src"), 1);
}

// The edge from g is what rules out the retries: the first attempt has used up the input, and a
// second would find nothing to read.
TEST_F(NodeTask, ANodeWithIncomingDataRunsOnce) {
  Json config = advanced({{"onError", "retry_handler"}, {"retryCount", "3"}});
  config["message"] = "no";
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 2}}), node("f", "test_failer", config)},
                            {edge("g", "output", "f", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node f failed: no");
  EXPECT_EQ(warnings_of("f"),
            (std::vector<std::string>{"Retry is not applied: the node has incoming data, which cannot be read twice"}));
  EXPECT_EQ(started("f"), 1);
}

TEST_F(NodeTask, TerminationDuringThePauseEndsTheRetries) {
  Json config = advanced({{"onError", "retry_handler"}, {"retryCount", "5"}, {"retryDelaySec", "3600"}});
  config["fail_attempts"] = 10;
  // Cancelled before the session starts, yet the first attempt still runs, because termination is
  // raced only with the pause. The 3600 s wait then ends at once, and the error has no retry
  // suffix since no retry took place.
  token_.cancel();
  auto r = run_session(lane("L", {node("src", "test_generator", config)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node src failed: attempt 1 failed");
  EXPECT_EQ(started("src"), 1);
}

TEST_F(NodeTask, TimeLimitDropsTheBlockedBodyAndEndsDownstreamInput) {
  // The sleeper holds its output; the collector behind it ends only because the time limit
  // dropped the body and with it the sender.
  auto r = run_session(lane("L", {node("s", "test_sleeper", advanced({{"maxRunSec", 1}})), node("c", "test_collector")},
                            {edge("s", "output", "c", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node s failed: timed out after 1 s (Advanced → Max run time)");
  auto completed = events_of_kind<monitor::NodeCompleted>();
  // A node that timed out is reported as failed and must not get a completion event too.
  EXPECT_TRUE(std::none_of(completed.begin(), completed.end(), [](auto& e) { return e.node_id == "s"; }));
}

// The limit applies to each attempt on its own: the sleeper runs into it twice, 1 s each time. The
// retry count is added after the time-out text, which gives two bracketed parts in a row.
TEST_F(NodeTask, TimedOutAttemptsAreRetried) {
  Json config = advanced({{"onError", "retry_handler"}, {"retryCount", "1"}, {"maxRunSec", "1"}});
  auto r = run_session(lane("L", {node("s", "test_sleeper", config)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node s failed: timed out after 1 s (Advanced → Max run time) (after 1 retries)");
  EXPECT_EQ(started("s"), 2);
}

}  // namespace
}  // namespace velmora::engine::test
