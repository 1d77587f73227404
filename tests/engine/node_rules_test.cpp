// Engine rules that need no running lane: run options, downstream walks, error rows and the
// registries of listening lanes.
#include <gtest/gtest.h>

#include <string>

#include "engine/error_row.h"
#include "engine/lane_edges.h"
#include "engine/keyed_registry.h"
#include "nodes/dir_watcher/watch_registries.h"
#include "engine/node_run_options.h"
#include "plan/row.h"

namespace velmora::engine {

namespace dw = nodes::dir_watcher;
namespace {

using json::Json;

// The parse result is dereferenced unchecked, so the text has to be valid JSON. The second
// argument is an empty object, which leaves the decision to the config.
NodeRunOptions options_of(const char* advanced) {
  return read_node_run_options(Json{{"advanced", *json::parse(advanced)}}, Json::object());
}

// Unusable values fall back to the defaults and raise no error. A retry needs one of the retry
// modes, so "catch" with a count of 3 gives none.
TEST(NodeRunOptions, ValueRules) {
  struct Case {
    const char* advanced;
    bool critical, excluded, catch_flag;
    std::optional<std::uint32_t> retries;
    std::uint64_t delay, limit;
  };
  // Counts must be whole and fit 32 bits: "2.0" and "-1" are refused, and so is 4294967296, one
  // above the maximum, instead of wrapping to 0. Modes and flags are trimmed but case-sensitive,
  // so " retry_catch " works and "Catch" does not. The flags want the text "true"; a JSON true
  // does not count. A limit of 0 is what a missing or unusable maxRunSec gives.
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
    // An assertion, because the lines below dereference both optionals. The delay is compared only
    // when there is a retry to carry it.
    ASSERT_EQ(o.retry.has_value(), c.retries.has_value());
    if (o.retry) {
      EXPECT_EQ(o.retry->count, *c.retries);
      EXPECT_EQ(o.retry->delay_seconds, c.delay);
    }
    EXPECT_EQ(o.time_limit_seconds, c.limit);
  }
}

// The spec's config.advanced replaces the node's own options, so 4 beats 9. If it is present but
// not an object, the node's 9 is not used either and the limit is 0. Only when the key or the
// whole spec is absent does the 9 apply.
TEST(NodeRunOptions, SpecOptionsWinAndANonObjectThereMeansNone) {
  Json config{{"advanced", {{"maxRunSec", "9"}}}};
  EXPECT_EQ(read_node_run_options(config, Json{{"config", {{"advanced", {{"maxRunSec", "4"}}}}}}).time_limit_seconds, 4u);
  EXPECT_EQ(read_node_run_options(config, Json{{"config", {{"advanced", "x"}}}}).time_limit_seconds, 0u);
  EXPECT_EQ(read_node_run_options(config, Json{{"config", Json::object()}}).time_limit_seconds, 9u);
  EXPECT_EQ(read_node_run_options(config, nullptr).time_limit_seconds, 9u);
}

TEST(DownstreamWalks, FollowEveryEdgeBreadthFirst) {
  // The edges form the cycle A, B, C, A. The walk has to end despite it, and A belongs to its own
  // result because an edge leads back to it.
  EdgeList edges{{"A", "out", "B"}, {"B", "out", "C"}, {"A", "other", "D"}, {"C", "out", "A"}};
  EXPECT_EQ(collect_downstream_nodes(edges, "A"), (NodeIdSet{"A", "B", "C", "D"}));
  // The port limits only the first step, from A; D has no outgoing edges, so the walk stops there.
  EXPECT_EQ(collect_downstream_of_port(edges, "A", "other"), (NodeIdSet{"D"}));
  EXPECT_EQ(collect_downstream_nodes(edges, "D"), NodeIdSet{});
  // Without an edge back to A the start node is not part of the result.
  EdgeList chain{{"A", "out", "B"}, {"B", "out", "C"}, {"A", "x", "D"}};
  EXPECT_EQ(collect_downstream_nodes(chain, "A"), (NodeIdSet{"B", "C", "D"}));
}

// The marker makes an absent field show up as a readable mismatch, distinct from a field with
// empty text.
std::string text_of(const plan::Row& row, std::string_view name) {
  const plan::Value* v = plan::get_row_field(row, name);
  return v ? plan::value_to_text(*v) : std::string("<missing>");
}

TEST(ErrorRow, CarriesItsEightTextFields) {
  // The two flags are neighbouring booleans, critical first and excluded second; giving them
  // different values exposes a swap.
  plan::Row row = build_error_row("n1", "sink_db", "it broke", true, false, "lane-a");
  EXPECT_EQ(row.size(), 8u);
  EXPECT_EQ(text_of(row, "_error_critical"), "true");
  EXPECT_EQ(text_of(row, "_error_excluded"), "false");
  EXPECT_EQ(text_of(row, "_error_lane_id"), "lane-a");
  EXPECT_EQ(text_of(row, "_error_source"), "node");
  EXPECT_EQ(text_of(row, "_error_message"), "it broke");
  EXPECT_EQ(text_of(row, "_error_node_id"), "n1");
  EXPECT_EQ(text_of(row, "_error_node_type"), "sink_db");
  // The time moves with the clock, so it is checked only against a lower bound.
  EXPECT_GT(std::stoull(text_of(row, "_error_at")), 1600000000000ull);
}

TEST(ListeningRegistries, SweepTakesOnlyTheRunsOwnKeys) {
  // Run "r1" must not sweep the entries of run "r10".
  const std::string mine = format_node_key("r1", "w");
  const std::string other = format_node_key("r10", "w");
  EXPECT_EQ(mine, "r1::w");
  dw::watch_subscriptions().put(mine, {dw::RawFileEvent{dw::RawEventKind::create, {"/a"}}});
  dw::watch_subscriptions().put(mine, {dw::RawFileEvent{dw::RawEventKind::create, {"/b"}}, dw::RawFileEvent{dw::RawEventKind::remove, {"/c"}}});  // replaces
  dw::watch_subscriptions().put(other, {dw::RawFileEvent{dw::RawEventKind::create, {"/d"}}});
  // Two events and not three, since the second put replaced the first. Taking also removes the
  // entry, so the next take comes back empty.
  EXPECT_EQ(dw::take_watch_subscription(mine).size(), 2u);
  EXPECT_TRUE(dw::take_watch_subscription(mine).empty());
  dw::watch_subscriptions().put(mine, {dw::RawFileEvent{dw::RawEventKind::create, {"/e"}}});
  dw::watch_subscriptions().sweep_prefix("r1::");
  EXPECT_FALSE(dw::watch_subscriptions().contains(mine));
  EXPECT_TRUE(dw::watch_subscriptions().contains(other));
  // Removes the entry of the other run as well, so that it does not stay in the registry for later
  // tests.
  dw::watch_subscriptions().sweep_prefix("r10::");
}

}  // namespace
}  // namespace velmora::engine
