// Rules of the engine that need no running lane: run options, downstream walks, pool sizes,
// the listening node, the run failure text and the spawn line.
#include <gtest/gtest.h>

#include "engine/engine_run.h"
#include "engine/lane_edges.h"
#include "engine/lane_session.h"
#include "engine/lane_task.h"
#include "engine/node_run_options.h"
#include "engine_test_kit.h"

namespace velmora::engine {
namespace {

using json::Json;

NodeRunOptions options_of(const char* advanced) {
  return read_node_run_options(Json{{"advanced", Json::parse(advanced)}}, Json::object());
}

TEST(NodeRunOptions, ValueRules) {
  struct Case {
    const char* advanced;
    bool critical, excluded, catch_flag;
    std::optional<std::uint32_t> retries;
    std::uint64_t delay, limit;
  };
  const Case cases[] = {
      {R"({})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"retry_handler","retryCount":"3","retryDelaySec":"+7"})", false, false, false, 3, 7, 0},
      {R"({"onError":" retry_catch ","retryCount":2})", false, false, true, 2, 0, 0},
      {R"({"onError":"retry_handler","retryCount":"2.0"})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"retry_handler","retryCount":"-1"})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"retry_handler","retryCount":"x"})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"retry_handler","retryCount":""})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"retry_handler","retryCount":"4294967296"})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"Catch"})", false, false, false, std::nullopt, 0, 0},
      {R"({"onError":"catch","retryCount":"3"})", false, false, true, std::nullopt, 0, 0},
      {R"({"critical":true,"excludeFromErrorLog":"TRUE"})", false, false, false, std::nullopt, 0, 0},
      {R"({"critical":"  true ","excludeFromErrorLog":"true"})", true, true, false, std::nullopt, 0, 0},
      {R"({"maxRunSec":5})", false, false, false, std::nullopt, 0, 5},
      {R"({"maxRunSec":"abc"})", false, false, false, std::nullopt, 0, 0},
      {R"({"maxRunSec":2.5})", false, false, false, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advanced);
    NodeRunOptions o = options_of(c.advanced);
    EXPECT_EQ(o.critical, c.critical);
    EXPECT_EQ(o.excluded, c.excluded);
    EXPECT_EQ(o.catch_flag, c.catch_flag);
    ASSERT_EQ(o.retry.has_value(), c.retries.has_value());
    if (o.retry) {
      EXPECT_EQ(o.retry->count, *c.retries);
      EXPECT_EQ(o.retry->delay_seconds, c.delay);
    }
    EXPECT_EQ(o.time_limit_seconds, c.limit);
  }
}

TEST(NodeRunOptions, SpecOptionsWinAndANonObjectThereMeansNone) {
  Json config{{"advanced", {{"maxRunSec", "9"}}}};
  EXPECT_EQ(read_node_run_options(config, Json{{"config", {{"advanced", {{"maxRunSec", "4"}}}}}}).time_limit_seconds, 4u);
  EXPECT_EQ(read_node_run_options(config, Json{{"config", {{"advanced", "x"}}}}).time_limit_seconds, 0u);
  EXPECT_EQ(read_node_run_options(config, Json{{"config", Json::object()}}).time_limit_seconds, 9u);
  EXPECT_EQ(read_node_run_options(config, nullptr).time_limit_seconds, 9u);
}

TEST(DownstreamWalks, FollowEveryEdgeBreadthFirst) {
  EdgeList edges{{"A", "out", "B"}, {"B", "out", "C"}, {"A", "other", "D"}, {"C", "out", "A"}};
  EXPECT_EQ(collect_downstream_nodes(edges, "A"), (NodeIdSet{"A", "B", "C", "D"}));
  EXPECT_EQ(collect_downstream_of_port(edges, "A", "other"), (NodeIdSet{"D"}));
  EXPECT_EQ(collect_downstream_nodes(edges, "D"), NodeIdSet{});
  EdgeList chain{{"A", "out", "B"}, {"B", "out", "C"}, {"A", "x", "D"}};
  EXPECT_EQ(collect_downstream_nodes(chain, "A"), (NodeIdSet{"B", "C", "D"}));
}

TEST(PoolSizes, CountNodesAndTransactionMembers) {
  auto with_props = [](const char* id, Json props) {
    return test::node(id, "sink_db", Json::object(), Json{{"props", std::move(props)}});
  };
  std::vector<plan::NodePlan> nodes{
      with_props("a", {{"resourceId", "one"}}),
      with_props("b", {{"resourceId", "two"}}),
      with_props("c", {{"resourceId", "two"}, {"transactionId", "t"}}),
      with_props("d", {{"resourceId", "three"}}),
      with_props("e", {{"resourceId", "three"}}),
      with_props("f", {{"resourceId", "three"}, {"transactionId", "t"}}),
      with_props("g", {{"resourceId", ""}}),
      with_props("h", {{"resourceId", 5}}),
  };
  auto sizes = compute_pool_sizes(nodes);
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes["one"], 3u);
  EXPECT_EQ(sizes["two"], 4u);
  EXPECT_EQ(sizes["three"], 5u);
}

TEST(ListeningNode, ExactTextsAndPrecedence) {
  auto dir = [](const char* id, const char* mode, const char* submode) {
    return test::node(id, "dir_watcher", Json::object(), Json{{"props", {{"mode", mode}, {"submode", submode}}}});
  };
  auto ftp = [](const char* id, Json props) {
    return test::node(id, "source_ftp", Json::object(), Json{{"props", std::move(props)}});
  };
  auto found = [](std::vector<plan::NodePlan> nodes) -> std::string {
    auto l = find_listening_node(nodes);
    return l ? nodes[l->index].node_id : "";
  };
  EXPECT_EQ(found({ftp("f", {{"fetchMode", "continuous"}}), dir("d1", "watch", "continuo"), dir("d2", "watch", "continuo")}), "d1");
  EXPECT_EQ(found({dir("d", "watch", "Continuo")}), "");
  EXPECT_EQ(found({ftp("f", {{"fetchMode", " continuous"}})}), "");
  EXPECT_EQ(found({ftp("f", {{"fetchMode", "continuous"}, {"outputMode", "list_files"}})}), "");
  EXPECT_EQ(found({ftp("f", {{"fetchMode", "continuous"}, {"outputMode", 3}})}), "f");
}

TEST(RunFailure, OneErrorOrTheJoinedList) {
  EXPECT_EQ(compose_run_failure({"A"}), "A");
  EXPECT_EQ(compose_run_failure({"A", "B"}), "2 lanes failed — A  |  B");
}

TEST(SpawnLine, PortNamesAreJsonQuoted) {
  EXPECT_EQ(format_spawn_line("n1", "log", {"in\"put"}, {}),
            "[executor] spawn node=n1 type=log inputs=[\"in\\\"put\"] outputs=[]");
  EXPECT_EQ(format_spawn_line("n", "t", {"a", "b"}, {"c"}),
            "[executor] spawn node=n type=t inputs=[\"a\", \"b\"] outputs=[\"c\"]");
}

}  // namespace
}  // namespace velmora::engine
