/*
 * Checks what the node emitters publish on the shared event bus. A test notes the last sequence
 * number in use, calls emitters with a NodeEventSource, then reads back the entries after that
 * number, so events left by earlier tests do not count. Along the way the emitters stamp the
 * node's identity, mask registered secrets in texts and thin out progress events by time.
 */
#include <gtest/gtest.h>

#include "base/secrets.h"
#include "monitor/event_bus.h"
#include "monitor/node_events.h"

namespace velmora::monitor {
namespace {

std::vector<MonitorEvent> published_since(std::uint64_t after_seq) {
  std::vector<MonitorEvent> out;
  for (auto& entry : event_bus().entries_after(after_seq)) out.push_back(std::move(entry.event));
  return out;
}

// Each call yields a source with its own progress throttle, whereas copying a source shares it.
NodeEventSource source(const char* node_id) { return NodeEventSource{"run", "lane", node_id, "Label"}; }

TEST(NodeEvents, EmittersStampTheNodeIdentity) {
  NodeEventSource src = source("n1");
  // next_seq() is the number the next event will get, and entries_after() excludes the number it
  // is given, so one less selects just this test's events.
  std::uint64_t before = event_bus().next_seq() - 1;
  emit_node_started(src);
  emit_node_completed(src, monitor::NodeStats{3, 2, 1, 40, std::nullopt});
  emit_node_output_stats(src, {{"output", 2}, {"reject", 1}});
  emit_node_failed(src, "broken");
  // The log carries the label passed here, not the source's own "Label".
  emit_node_log(src, "Other label", "warn", 12, "message", "panel");
  emit_connection_opened(src, "pg", "db_postgresql");
  emit_connection_closed(src, "pg", 3, 99);
  emit_connection_error(src, "pg", "refused");
  std::vector<std::string> texts;
  for (const auto& e : published_since(before)) {
    std::string text;
    write_event_json(e, text);
    texts.push_back(text);
  }
  const std::vector<std::string> expected = {
      R"({"type":"NodeStarted","payload":{"run_id":"run","lane_id":"lane","node_id":"n1","label":"Label"}})",
      R"({"type":"NodeCompleted","payload":{"run_id":"run","lane_id":"lane","node_id":"n1","stats":{"rows_in":3,"rows_out":2,"rows_rejected":1,"elapsed_ms":40,"error":null}}})",
      R"({"type":"NodeOutputStats","payload":{"run_id":"run","lane_id":"lane","node_id":"n1","counts":{"output":2,"reject":1}}})",
      R"({"type":"NodeFailed","payload":{"run_id":"run","lane_id":"lane","node_id":"n1","error":"broken"}})",
      R"({"type":"NodeLog","payload":{"run_id":"run","lane_id":"lane","node_id":"n1","node_label":"Other label","level":"warn","row_num":12,"message":"message","target":"panel"}})",
      R"({"type":"ConnectionOpened","payload":{"run_id":"run","node_id":"n1","resource_id":"pg","conn_type":"db_postgresql"}})",
      R"({"type":"ConnectionClosed","payload":{"run_id":"run","node_id":"n1","resource_id":"pg","query_count":3,"elapsed_ms":99}})",
      R"({"type":"ConnectionError","payload":{"run_id":"run","node_id":"n1","resource_id":"pg","error":"refused"}})",
  };
  EXPECT_EQ(texts, expected);
}

TEST(NodeEvents, SecretsAreMaskedLongestFirst) {
  // Were "pass" replaced first, "password-long" would become "***word-long" and the rest of the
  // secret would show.
  secrets::register_secret("pass");     // shorter one first: order of registration must not matter
  secrets::register_secret("password-long");
  secrets::register_secret("abc");      // under four characters: never registered
  NodeEventSource src = source("n-mask");
  std::uint64_t before = event_bus().next_seq() - 1;
  emit_node_failed(src, "login pass then pass again");
  emit_node_log(src, "Label", "error", 0, "used password-long and abc", "panel");
  auto events = published_since(before);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<NodeFailed>(events[0]).error, "login *** then *** again");
  EXPECT_EQ(std::get<NodeLog>(events[1]).message, "used *** and abc");
}

// Times are passed in, so the test needs no clock. The dropped calls at 100 and 250 must not move
// the stored time: if they did, the call at 300 would come 50 ms after the last one and be dropped
// too.
TEST(NodeEvents, ProgressIsThrottledPerNode) {
  NodeEventSource a = source("n-progress-a");
  NodeEventSource a_copy = a;  // a copy of the node's context shares the throttle
  NodeEventSource b = source("n-progress-b");
  std::uint64_t before = event_bus().next_seq() - 1;
  emit_node_progress_at(a, 0, 1, 1, 0, 1.0);        // first call: published, stored as 1
  emit_node_progress_at(a_copy, 100, 2, 2, 0, 1.0);  // within 250 ms: dropped
  emit_node_progress_at(b, 100, 1, 1, 0, 1.0);       // another node: published
  emit_node_progress_at(a, 250, 3, 3, 0, 1.0);       // 1 + 250 not reached yet: dropped
  emit_node_progress_at(a_copy, 300, 4, 4, 0, 1.0);  // published
  // rows_in differs between the calls for one node, so it tells which of them got through.
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& e : published_since(before)) {
    const auto& p = std::get<NodeProgress>(e);
    got.emplace_back(p.node_id, p.rows_in);
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"n-progress-a", 1}, {"n-progress-b", 1}, {"n-progress-a", 4}};
  EXPECT_EQ(got, expected);
  // The last accepted time came in through a_copy and is read through a, so both must hold the
  // same counter.
  EXPECT_EQ(a.last_progress_ms->load(), 300u);
}

}  // namespace
}  // namespace velmora::monitor
