// The stop node: a deliberate end of its lane at the first row or after the input, the stop
// row at the error handler, and no stop without rows.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nodes/stop/stop_node.h"
#include "engine/engine_fixture.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::stop;

using json::Json;

class StopNode : public EngineTest {
 protected:
  std::vector<std::string> messages_of(const std::string& node_id) {
    std::vector<std::string> out;
    for (auto& log : events_of_kind<monitor::NodeLog>()) {
      if (log.node_id == node_id) out.push_back(log.message);
    }
    return out;
  }
  std::optional<monitor::NodeStats> completed(const std::string& node_id) {
    for (auto& e : events_of_kind<monitor::NodeCompleted>()) {
      if (e.node_id == node_id) return e.stats;
    }
    return std::nullopt;
  }
  // A sleeper that only a lane abort ends, rows into the stop node, and a handler whose
  // error_out is collected.
  Result<SessionNodeStats> run_stop(Json props, int rows) {
    return run_session(lane("L",
                            {node("slow", "test_sleeper"), node("g", "test_generator", {{"rows", rows}}),
                             node("st", "stop", Json::object(), Json{{"props", std::move(props)}}), node("eh", "error_handler"),
                             node("after", "test_collector")},
                            {edge("g", "output", "st", "input"), edge("eh", "error_out", "after", "input")}));
  }
};

TEST_F(StopNode, TheFirstRowEndsTheLaneDeliberately) {
  auto r = run_stop({{"message", "  done  "}}, 3);
  ASSERT_TRUE(r.ok()) << r.error();  // a deliberate stop is a successful lane
  ASSERT_TRUE(r.value().count("st"));
  EXPECT_EQ(r.value().at("st").rows_in, 1u);

  // The stop node is not interrupted by its own abort; the others still running are.
  auto interrupted = events_of_kind<monitor::NodeInterrupted>();
  std::vector<std::string> ids;
  for (auto& e : interrupted) {
    ids.push_back(e.node_id);
    EXPECT_EQ(e.reason, "stop deliberato: done");
  }
  EXPECT_THAT(ids, ::testing::Contains("slow"));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains("st")));
  ASSERT_TRUE(completed("st").has_value());
  EXPECT_EQ(completed("st")->rows_out, 0u);

  auto logs = messages_of("st");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "Deliberate lane shutdown (immediate trigger — 1 rows received).");
  EXPECT_THAT(logs[1], ::testing::MatchesRegex("Deliberate stop: interrupted [12] nodes still running"));

  // The handler gets the stop row, reports it and forwards it unchanged.
  EXPECT_THAT(messages_of("eh"), ::testing::Contains("Deliberate shutdown by st: stop deliberato: done"));
  auto rows = sink().rows_of("after");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 8u);
  EXPECT_EQ(text_field(rows[0], "_error_source"), "stop");
  EXPECT_EQ(text_field(rows[0], "_error_node_type"), "stop");
  EXPECT_EQ(text_field(rows[0], "_error_node_id"), "st");
  EXPECT_EQ(text_field(rows[0], "_error_message"), "stop deliberato: done");
  EXPECT_EQ(text_field(rows[0], "_error_critical"), "false");
  EXPECT_EQ(text_field(rows[0], "_error_excluded"), "false");
  EXPECT_EQ(text_field(rows[0], "_error_lane_id"), "L");
}

TEST_F(StopNode, TriggersAndReasons) {
  struct Case {
    Json props;
    std::uint64_t rows_in;
    std::string shutdown_log;
    std::string reason;
  };
  const Case cases[] = {
      {{{"trigger", "after_input"}}, 3, "Deliberate lane shutdown (after the input is exhausted — 3 rows received).",
       "stop deliberato"},
      {{{"trigger", "After_Input"}, {"message", "   "}}, 1, "Deliberate lane shutdown (immediate trigger — 1 rows received).",
       "stop deliberato"},
      {{{"trigger", " after_input "}, {"message", "end"}}, 3,
       "Deliberate lane shutdown (after the input is exhausted — 3 rows received).", "stop deliberato: end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    sink().clear();
    mark_ = bus_mark();
    auto r = run_stop(c.props, 3);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().at("st").rows_in, c.rows_in);
    auto logs = messages_of("st");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], c.shutdown_log);
    auto rows = sink().rows_of("after");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text_field(rows[0], "_error_message"), c.reason);
  }
}

TEST_F(StopNode, AnInputWithoutRowsStopsNothing) {
  for (const char* trigger : {"immediate", "after_input"}) {
    SCOPED_TRACE(trigger);
    sink().clear();
    mark_ = bus_mark();
    // No error handler: nothing is registered, so the stop needs none to abort.
    auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 0}}),
                                    node("st", "stop", Json::object(), Json{{"props", {{"trigger", trigger}}}})},
                              {edge("g", "output", "st", "input")}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(messages_of("st").empty());
    ASSERT_TRUE(completed("st").has_value());
    EXPECT_EQ(completed("st")->rows_in, 0u);
  }
}

TEST_F(StopNode, WithoutAHandlerTheLaneIsStillStopped) {
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 5}}), node("st", "stop", Json::object(), nullptr)},
                            {edge("g", "output", "st", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();  // an unreadable spec means the defaults, not a failure
  EXPECT_EQ(messages_of("st"), (std::vector<std::string>{"Deliberate lane shutdown (immediate trigger — 1 rows received)."}));
}

TEST_F(StopNode, WithoutInputItWaitsForTheEndOfTheRun) {
  std::thread terminate([token = token_] {
    // The run ends only once the node waits for that end.
    EXPECT_TRUE(velmora::test::eventually([&] { return token.waiter_count() == 1; }));
    token.cancel();
  });
  auto r = run_session(lane("L", {node("st", "stop")}));
  terminate.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().at("st").rows_in, 0u);
  EXPECT_TRUE(messages_of("st").empty());
}

TEST(StopErrorRow, CarriesTheStopSource) {
  plan::Row row = build_stop_error_row("s1", "stop deliberato", "lane-a");
  EXPECT_EQ(row.size(), 8u);
  EXPECT_EQ(text_field(row, "_error_source"), "stop");
  EXPECT_EQ(text_field(row, "_error_node_type"), "stop");
  EXPECT_GT(std::stoull(text_field(row, "_error_at")), 1600000000000ull);
}

}  // namespace
}  // namespace velmora::engine::test
