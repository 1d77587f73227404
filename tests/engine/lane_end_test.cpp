// Lane end without transactions: the rollback notice, the pools closed one after the other,
// and the session's result from the outcome.
#include <gtest/gtest.h>

#include "runtime/timer.h"
#include "engine_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;

using Order = std::shared_ptr<std::vector<std::string>>;

// The sleep sits between the two log entries, so closers that ran at the same time would
// interleave theirs. Both order and id are taken by value because the coroutine still uses them
// after it resumes.
asio::awaitable<void> close_slowly(Order order, std::string id, int ms) {
  order->push_back("start " + id);
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  order->push_back("closed " + id);
}

// The slow pool comes first on purpose: if both closers were started together, lite (1 ms) would
// be logged as closed before pg_main (50 ms). The lambdas only call close_slowly and are no
// coroutines themselves, so the awaitable they return does not depend on the lambda staying alive.
asio::awaitable<std::vector<OpenLanePool>> two_pools(Order order) {
  std::vector<OpenLanePool> pools;
  pools.push_back(OpenLanePool{"pg_main", [order] { return close_slowly(order, "pg_main", 50); }});
  pools.push_back(OpenLanePool{"lite", [order] { return close_slowly(order, "lite", 1); }});
  co_return pools;
}

class LaneEnding : public EngineTest {
 protected:
  // Both arguments are moved into the coroutine, so a test has to build a new pair for each call.
  Result<SessionNodeStats> finish(LaneEnd end, LaneOutcome outcome) {
    return run_bounded(rt_, finish_lane_session(std::move(end), std::move(outcome)));
  }
};

TEST_F(LaneEnding, TheOutcomeDecidesTheResult) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    bool deliberate_stop;
    bool ok;
  };
  // Only a failure without the stop mark makes the session fail. With the mark set, the third case
  // ends ok although a failure text is present.
  const Case cases[] = {
      {"clean", std::nullopt, false, true},
      {"failed", "Node f failed: boom", false, false},
      {"deliberate stop", "Lane interrupted: stop deliberato", true, true},
      {"stop mark without failure", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneOutcome outcome;
    outcome.failure = c.failure;
    outcome.deliberate_stop = c.deliberate_stop;
    // The second value is the one read back as rows_out below, which shows that the stats survive
    // into a successful result.
    outcome.stats["n"] = monitor::NodeStats{1, 2, 0, 3, std::nullopt};
    LaneEnd end;
    end.lane_id = "L";
    Result<SessionNodeStats> r = finish(std::move(end), std::move(outcome));
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value().at("n").rows_out, 2u);
    } else {
      // The failure text must come through unchanged. Dereferencing is fine here because the one
      // case with ok == false carries a text.
      EXPECT_EQ(r.error(), *c.failure);
    }
  }
}

TEST_F(LaneEnding, RollbackNoticeOnlyWhenTheLaneHasNotFailedOtherwise) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    LaneOutcome outcome;
    outcome.catch_in_transaction = true;
    if (failed) outcome.failure = "Node x failed: y";
    LaneEnd end;
    end.lane_id = "L1";
    ::testing::internal::CaptureStderr();
    finish(std::move(end), std::move(outcome));
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string notice = "[executor] lane L1: error handled on catch in a transaction member → group rolled back\n";
    // One comparison covers both directions: the notice must be there when failed is false and
    // absent when it is true.
    EXPECT_EQ(err.find(notice) != std::string::npos, !failed) << err;
  }
}

TEST_F(LaneEnding, PoolsAreClosedOneAfterTheOtherBeforeTheSessionEnds) {
  auto order = std::make_shared<std::vector<std::string>>();
  LaneEnd end;
  end.lane_id = "L";
  end.take_open_pools = [order] { return two_pools(order); };
  ::testing::internal::CaptureStderr();
  Result<SessionNodeStats> r = finish(std::move(end), LaneOutcome{});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  // The strict start/closed pairs prove that lite is not even started until pg_main has finished.
  EXPECT_EQ(*order, (std::vector<std::string>{"start pg_main", "closed pg_main", "start lite", "closed lite"}));
  auto first = err.find("[pool] lane: resource 'pg_main' closed\n");
  auto second = err.find("[pool] lane: resource 'lite' closed\n");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
}

TEST_F(LaneEnding, ASessionWithAFailureHandledOnCatchInATransactionMemberSaysSo) {
  // The node names t1 while the lane is built from nodes and edges alone; the notice is expected
  // all the same.
  Json spec{{"props", {{"transactionId", "t1"}}}};
  ::testing::internal::CaptureStderr();
  Result<SessionNodeStats> r = run_session(
      lane("L2",
           {node("f", "test_failer", {{"message", "bad"}, {"advanced", {{"onError", "catch"}}}}, spec),
            node("c", "test_collector")},
           {edge("f", "catch", "c", "input")}));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("[executor] lane L2: error handled on catch in a transaction member → group rolled back\n"),
            std::string::npos)
      << err;
  // The handled error travels over the catch edge as a single row, which is why the session can
  // still end ok.
  EXPECT_EQ(sink().rows_of("c").size(), 1u);
}

}  // namespace
}  // namespace velmora::engine::test
