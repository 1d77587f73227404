// Lane session wiring: shared input channels, fan-out, edges that name missing nodes,
// duplicate ids and the spawn lines.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace velmora::engine::test {
namespace {

// The suite is named after what it tests; the fixture is shared.
using LaneSession = EngineTest;

using json::Json;

TEST_F(LaneSession, ALaneWithoutNodesEndsAtOnce) {
  auto r = run_session(lane("L", {}, {edge("a", "output", "b", "input")}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
}

TEST_F(LaneSession, DuplicateNodeIdsAreRefused) {
  auto r = run_session(lane("L", {node("n", "test_generator"), node("n", "test_collector")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "lane L: node id 'n' is used by more than one node");
  EXPECT_TRUE(events_of_kind<monitor::NodeStarted>().empty());
}

TEST_F(LaneSession, EdgesToOrFromMissingNodesDoNotHangTheLane) {
  // Into the collector from a node that does not exist: its input must end. Out of the
  // generator to a node that does not exist: its sends must fail rather than block once
  // the channel is full.
  ::testing::internal::CaptureStderr();
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 3000}}), node("c", "test_collector")},
                            {edge("ghost", "output", "c", "input"), edge("g", "output", "nowhere", "input")}));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("[executor] lane L: no node 'nowhere' in the lane reads its input port 'input'; the edge is ignored"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[executor] lane L: no node 'ghost' in the lane sends on its output port 'output'; the edge is ignored"),
            std::string::npos)
      << err;
}

TEST_F(LaneSession, SpawnLinesNameThePortsAndTheCriticalFlag) {
  ::testing::internal::CaptureStderr();
  auto r = run_session(lane("L",
                            {node("g", "test_generator", advanced({{"critical", "true"}})), node("c", "test_collector"),
                             node("eh", "error_handler")},
                            {edge("g", "output", "c", "input")}));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("[executor] spawn node=g type=test_generator inputs=[] outputs=[\"output\"]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[executor] node g: critical=ON (an error here stops the lane)\n"), std::string::npos);
  EXPECT_NE(err.find("[executor] spawn node=eh type=error_handler inputs=[\"catch\"] outputs=[]\n"), std::string::npos);
  EXPECT_NE(err.find("[executor] node c completed ok\n"), std::string::npos);
}

TEST_F(LaneSession, AFanOutDeliversEveryRowToEachEdgeInOrder) {
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 2500}}), node("a", "test_collector"),
                             node("b", "test_collector"), node("c", "test_collector")},
                            {edge("g", "output", "a", "input"), edge("g", "output", "b", "input"), edge("g", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* id : {"a", "b", "c"}) {
    auto rows = sink().rows_of(id);
    ASSERT_EQ(rows.size(), 2500u) << id;
    EXPECT_EQ(int_field(rows.front(), "n"), 1);
    EXPECT_EQ(int_field(rows.back(), "n"), 2500);
  }
}

}  // namespace
}  // namespace velmora::engine::test
