// Bridges between lanes, through whole engine runs: rows crossing with and without the
// delivery acknowledgement, the summary row, the first-row time limit, interrupted source
// lanes, and the two ways a partner could wait for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/datetime.h"
#include "engine/engine_run.h"
#include "nodes/bridge_in/bridge_in_node.h"
#include "nodes/bridge_out/bridge_out_node.h"
#include "engine/engine_fixture.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::bridge_out;
using namespace nodes::bridge_in;

using json::Json;

plan::BridgePlan bridge(std::string id) {
  plan::BridgePlan b;
  b.bridge_id = std::move(id);
  return b;
}

plan::NodePlan bridge_out(std::string id, std::string bridge_id, Json props = Json::object(),
                          Json options = Json::object()) {
  Json config{{"bridge_id", std::move(bridge_id)}};
  if (!options.empty()) config["advanced"] = std::move(options);
  return node(std::move(id), "bridge_out", std::move(config), Json{{"props", std::move(props)}});
}

plan::NodePlan bridge_in(std::string id, std::string bridge_id, Json extra = Json::object()) {
  Json config{{"bridge_id", std::move(bridge_id)}};
  for (auto& [k, v] : extra.items()) config[k] = v;
  return node(std::move(id), "bridge_in", std::move(config));
}

class Bridges : public EngineTest {
 protected:
  // A run that has not ended within `limit` is a hang: the test binary stops.
  void run(std::vector<plan::LanePlan> lanes, std::vector<plan::BridgePlan> bridges,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    run_bounded(rt_, run_engine(run_id_, std::move(lanes), std::move(bridges), token_), limit);
  }
  // A fresh run id and event mark, for several runs in one test.
  void next_run(const std::string& suffix) {
    run_id_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + suffix;
    mark_ = bus_mark();
    sink().clear();
  }
  std::map<std::string, std::string> node_failures() {
    std::map<std::string, std::string> out;
    for (auto& f : events_of_kind<monitor::NodeFailed>()) out[f.node_id] = f.error;
    return out;
  }
  std::optional<monitor::NodeStats> completed(const std::string& node_id) {
    for (auto& c : events_of_kind<monitor::NodeCompleted>()) {
      if (c.node_id == node_id) return c.stats;
    }
    return std::nullopt;
  }
};

TEST_F(Bridges, RowsCrossInOrderAndTheSenderWaitsForTheAcknowledgement) {
  run({lane("A",
            {node("g", "test_generator", {{"rows", 12000}}),
             bridge_out("out", "b1", {{"syncMode", "wait_for_ack"}, {"outputMode", "signal"}}),
             node("summary", "test_collector")},
            {edge("g", "output", "out", "input"), edge("out", "output", "summary", "input")}),
       lane("B", {bridge_in("in", "b1", {{"timeout_sec", 30u}}), node("c", "test_collector")},
            {edge("in", "output", "c", "input")})},
      {bridge("b1")});

  EXPECT_EQ(events_of_kind<monitor::RunCompleted>().size(), 1u);
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 12000u);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(int_field(rows[i], "n"), static_cast<std::int64_t>(i + 1));

  auto bridges = events_of_kind<monitor::BridgeCompleted>();
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0].bridge_id, "out");
  EXPECT_EQ(bridges[0].rows_transfer, 12000u);
  ASSERT_TRUE(completed("out"));
  EXPECT_EQ(completed("out")->rows_in, 12000u);
  EXPECT_EQ(completed("out")->rows_out, 12000u);
  EXPECT_EQ(completed("in")->rows_out, 12000u);

  // Each bridge body announces itself a second time.
  std::size_t out_started = 0;
  for (auto& s : events_of_kind<monitor::NodeStarted>()) out_started += s.node_id == "out";
  EXPECT_EQ(out_started, 2u);

  auto summary = sink().rows_of("summary");
  ASSERT_EQ(summary.size(), 1u);
  const plan::Row& s = summary[0];
  EXPECT_EQ(s.names(), (std::vector<std::string>{"channel", "rows_sent", "status", "sent_at"}));
  EXPECT_EQ(text_field(s, "channel"), "out");
  EXPECT_EQ(int_field(s, "rows_sent"), 12000);
  EXPECT_EQ(text_field(s, "status"), "delivered");
  const plan::Value* sent_at = plan::get_row_field(s, "sent_at");
  ASSERT_TRUE(sent_at);
  EXPECT_EQ(sent_at->kind(), plan::ValueKind::DateTime);
  EXPECT_TRUE(datetime::parse_rfc3339(plan::value_to_text(*sent_at))) << plan::value_to_text(*sent_at);
}

TEST_F(Bridges, OutputModesAndChannelName) {
  struct Case {
    const char* name;
    Json props;
    std::size_t rows_at_output;
    const char* channel;  // of the summary row, when one is expected
    const char* status;
  };
  const Case cases[] = {
      {"passthrough", {{"outputMode", "passthrough"}}, 7, nullptr, nullptr},
      {"signal-sent", {{"outputMode", "signal"}, {"channelName", "orders"}}, 1, "orders", "sent"},
      {"empty-channel", {{"outputMode", "signal"}, {"channelName", ""}}, 1, "out", "sent"},
      {"other-case", {{"outputMode", "Signal"}}, 0, nullptr, nullptr},
      {"passthrough-case", {{"outputMode", "PASSTHROUGH"}}, 0, nullptr, nullptr},
      {"not-text", {{"outputMode", 1}, {"syncMode", true}}, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_run(c.name);
    run({lane("A",
              {node("g", "test_generator", {{"rows", 7}}), bridge_out("out", "b", c.props),
               node("o", "test_collector")},
              {edge("g", "output", "out", "input"), edge("out", "output", "o", "input")}),
         lane("B", {bridge_in("in", "b"), node("c", "test_collector")}, {edge("in", "output", "c", "input")})},
        {bridge("b")});
    EXPECT_EQ(events_of_kind<monitor::RunCompleted>().size(), 1u);
    EXPECT_EQ(sink().rows_of("c").size(), 7u);
    auto out = sink().rows_of("o");
    ASSERT_EQ(out.size(), c.rows_at_output);
    if (c.channel) {
      EXPECT_EQ(text_field(out[0], "channel"), c.channel);
      EXPECT_EQ(int_field(out[0], "rows_sent"), 7);
      EXPECT_EQ(text_field(out[0], "status"), c.status);
    }
  }
}

TEST_F(Bridges, NoFirstRowWithinTheTimeLimitFailsTheReceiverAndTheWaitingSender) {
  // The sending lane's input stays open for 2 s without a row; the receiver waits 1 s.
  run({lane("A",
            {node("s", "test_sleeper", {{"seconds", 2}}),
             bridge_out("out", "b", {{"syncMode", "wait_for_ack"}, {"channelName", "orders"}})},
            {edge("s", "output", "out", "input")}),
       lane("B", {bridge_in("in", "b", {{"timeout_sec", 1u}}), node("c", "test_collector")},
            {edge("in", "output", "c", "input")})},
      {bridge("b")});
  auto failures = node_failures();
  EXPECT_EQ(failures["in"], "no data from the source lane within 1 s (Wait timeout)");
  EXPECT_EQ(failures["out"], "channel 'orders': 0 rows sent, but the receiving lane did not confirm the delivery");
  EXPECT_TRUE(events_of_kind<monitor::BridgeCompleted>().empty());
  EXPECT_FALSE(completed("out"));
}

TEST_F(Bridges, AnInterruptedSourceLaneFailsTheReceiverWithTheRowsItGot) {
  struct Case {
    bool all_at_once;
    std::size_t rows_passed_on;
    const char* error;
  };
  const Case cases[] = {
      {true, 0, "source lane interrupted after 300 rows: delivery incomplete, nothing was passed downstream (all at once)"},
      {false, 300, "source lane interrupted after 300 rows: the bridge delivery is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.all_at_once);
    next_run(c.all_at_once ? "all" : "stream");
    // 300 rows, then an input that stays open until the sender's 1 s limit drops it.
    run({lane("A",
              {node("g", "test_generator", {{"rows", 300}}), node("s", "test_sleeper", {{"seconds", 2}}),
               bridge_out("out", "b", Json::object(), {{"maxRunSec", "1"}})},
              {edge("g", "output", "out", "input"), edge("s", "output", "out", "input")}),
         lane("B", {bridge_in("in", "b", {{"all_at_once", c.all_at_once}}), node("c", "test_collector")},
              {edge("in", "output", "c", "input")})},
        {bridge("b")});
    EXPECT_EQ(node_failures()["in"], c.error);
    EXPECT_EQ(sink().rows_of("c").size(), c.rows_passed_on);
  }
}

TEST_F(Bridges, AReceiverWithoutOutputAcknowledgesWithZeroStatistics) {
  run({lane("A", {node("g", "test_generator", {{"rows", 20}}), bridge_out("out", "b", {{"syncMode", "wait_for_ack"}})},
            {edge("g", "output", "out", "input")}),
       lane("B", {bridge_in("in", "b")})},
      {bridge("b")});
  auto done = events_of_kind<monitor::RunCompleted>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stats.node_stats.at("in"), monitor::NodeStats{});
  EXPECT_EQ(done[0].stats.node_stats.at("out").rows_out, 20u);
  EXPECT_FALSE(completed("in"));
}

// Mend: an end nobody claims is released at once, so its partner ends with its own error.
// Without it each of these runs waits for ever (the test binary then stops after 10 s).
TEST_F(Bridges, EndsNoNodeClaimsAreReleasedSoPartnersEnd) {
  const Json wait{{"syncMode", "wait_for_ack"}};
  const std::string unconfirmed = "channel 'out': 0 rows sent, but the receiving lane did not confirm the delivery";
  plan::LanePlan sender = lane("A", {node("g", "test_generator", {{"rows", 6000}}), bridge_out("out", "b", wait)},
                               {edge("g", "output", "out", "input")});
  plan::LanePlan listening =
      lane("L", {node("w", "dir_watcher", Json::object(), Json{{"props", {{"mode", "watch"}, {"submode", "continuo"}}}}),
                 bridge_in("in", "b"), node("c", "test_collector")},
           {edge("in", "output", "c", "input")});

  next_run("no-receiver");
  run({sender, lane("B", {node("c", "test_collector")})}, {bridge("b")}, std::chrono::seconds(10));
  EXPECT_EQ(node_failures()["out"], unconfirmed);

  next_run("listening-receiver");
  run({sender, listening}, {bridge("b")}, std::chrono::seconds(10));
  // How many rows got into the link before the listening lane let go of its end varies.
  EXPECT_THAT(node_failures()["out"],
              ::testing::MatchesRegex("channel 'out': [0-9]+ rows sent, but the receiving lane did not confirm the "
                                      "delivery"));

  next_run("no-sender");
  run({lane("B", {bridge_in("in", "b"), node("c", "test_collector")}, {edge("in", "output", "c", "input")})},
      {bridge("b")}, std::chrono::seconds(10));
  EXPECT_EQ(node_failures()["in"], "source lane interrupted after 0 rows: the bridge delivery is incomplete");

  next_run("second-sender");
  // The second bridge_out of the same bridge gets no end; the first one's rows still cross.
  run({lane("A",
            {node("g", "test_generator", {{"rows", 3}}), bridge_out("out", "b"), bridge_out("out2", "b"),
             node("g2", "test_generator", {{"rows", 1}})},
            {edge("g", "output", "out", "input"), edge("g2", "output", "out2", "input")}),
       lane("B", {bridge_in("in", "b"), node("c", "test_collector")}, {edge("in", "output", "c", "input")})},
      {bridge("b")}, std::chrono::seconds(10));
  EXPECT_EQ(node_failures()["out2"], "bridge_out out2: bridge_id not found");
  EXPECT_EQ(sink().rows_of("c").size(), 3u);
}

// Mend: a streaming receiver whose output is gone keeps taking the link's rows, so a sender
// with more rows than the link holds reaches its end. Without it the run never ends.
TEST_F(Bridges, AReceiverWhoseOutputIsGoneKeepsTheLinkMoving) {
  run({lane("A",
            {node("g", "test_generator", {{"rows", 12000}}),
             bridge_out("out", "b", {{"syncMode", "wait_for_ack"}, {"outputMode", "signal"}}),
             node("summary", "test_collector")},
            {edge("g", "output", "out", "input"), edge("out", "output", "summary", "input")}),
       // A generator of no rows ends at once and drops the input the bridge feeds.
       lane("B", {bridge_in("in", "b"), node("gone", "test_generator", {{"rows", 0}})},
            {edge("in", "output", "gone", "input")})},
      {bridge("b")}, std::chrono::seconds(10));
  EXPECT_EQ(events_of_kind<monitor::RunCompleted>().size(), 1u);
  auto bridges = events_of_kind<monitor::BridgeCompleted>();
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0].rows_transfer, 12000u);
  ASSERT_TRUE(completed("in"));
  EXPECT_EQ(completed("in")->rows_in, 12000u);
  EXPECT_LT(completed("in")->rows_out, 12000u);
  auto summary = sink().rows_of("summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(text_field(summary[0], "status"), "delivered");
}

}  // namespace
}  // namespace velmora::engine::test
