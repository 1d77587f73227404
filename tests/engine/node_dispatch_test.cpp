// The dispatch: kind lookup, required ports, the log shortcut and the port lists of union and
// tmap, observed through lane sessions.
#include <gtest/gtest.h>

#include "engine/node_dispatch.h"
#include "engine/send_row.h"
#include "engine_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Records the names of its ordered inputs and reads them all.
asio::awaitable<Result<monitor::NodeStats>> union_probe(NodeContext ctx, NodePorts ports) {
  std::vector<std::string> names;
  // Each input is read to its end before the next one is touched, so the probe returns only when
  // all of them have ended.
  for (auto& [name, input] : ports.ordered_inputs) {
    names.push_back(name);
    while (co_await input.receive()) {
    }
  }
  // The lock is taken after the last co_await, so it is never held while the coroutine is
  // suspended.
  std::lock_guard lock(sink().mutex);
  sink().failed_downstream[ctx.node_id()] = names;
  co_return monitor::NodeStats{};
}

// Records how many lookup inputs and outputs it got, and whether every lookup has ended.
asio::awaitable<Result<monitor::NodeStats>> tmap_probe(NodeContext ctx, NodePorts ports) {
  std::vector<std::string> seen;
  // Reading each lookup to its end would hang on one that never closes, so reaching the main input
  // already shows that all of them have ended.
  for (auto& lookup : ports.lookup_inputs) {
    std::uint64_t rows = 0;
    while (co_await lookup.receive()) ++rows;
    seen.push_back(fmt::format("lookup:{}", rows));
  }
  while (co_await ports.main_input->receive()) seen.push_back("main-row");
  for (auto& out : ports.output_list) {
    // A row is offered to each output in turn, and the result tells whether that output still
    // takes rows.
    seen.push_back(co_await send_row(out, plan::new_empty_row()) ? "out-ok" : "out-closed");
  }
  std::lock_guard lock(sink().mutex);
  sink().failed_downstream[ctx.node_id()] = seen;
  co_return monitor::NodeStats{};
}

class NodeDispatch : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // SetUp runs for each test, but the kinds are registered for the whole process, so the flag
    // limits the registration to the first time.
    static std::once_flag once;
    std::call_once(once, [] {
      // The port shape given here decides how the dispatch sorts the edges into ports for the
      // probe, as it does for a real node of that shape.
      register_test_node_kind("test_union_probe", PortShape::union_inputs, false, union_probe);
      register_test_node_kind("test_tmap_probe", PortShape::tmap, true, tmap_probe);
    });
  }
  std::vector<std::string> recorded(const std::string& id) {
    std::lock_guard lock(sink().mutex);
    // A node that recorded nothing yields an empty list, because the lookup creates the entry.
    return sink().failed_downstream[id];
  }
};

TEST_F(NodeDispatch, UnknownKindsFailWithTheirTextAfterNodeStarted) {
  // "Log" and " log" show that a kind is matched exactly, without folding case or trimming blanks.
  for (std::string kind : {"x", "Log", " log", ""}) {
    SCOPED_TRACE(kind);
    sink().clear();
    // Exactly one NodeFailed is expected per kind, so each pass starts from a new mark on the bus.
    mark_ = bus_mark();
    // The unknown node is the only feeder of the collector, whose input must end at once.
    auto r = run_session(lane("L", {node("n", kind), node("c", "test_collector")}, {edge("n", "output", "c", "input")}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("Node n failed: Unsupported node type: {}", kind));
    auto failed = events_of_kind<monitor::NodeFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, fmt::format("Unsupported node type: {}", kind));
    int started = 0;
    // The collector may report its start as well, so only the events of n are added up.
    for (auto& e : events_of_kind<monitor::NodeStarted>()) started += e.node_id == "n";
    EXPECT_EQ(started, 1);
  }
}

TEST_F(NodeDispatch, RequiredPortRefusals) {
  struct Case {
    const char* kind;
    bool with_input, with_output;
    const char* message;
  };
  // The pairs for one kind show the order of the checks: bridge_out first asks for an input and
  // looks for its bridge id only when one is connected.
  const Case cases[] = {
      {"transform_fields", false, true, "transform n requires a connected input"},
      {"sink_db", false, false, "sink_db n requires a connected input"},
      {"ldap_auth", false, true, "ldap_auth n requires a connected input"},
      {"union", true, false, "union n requires a connected output"},
      {"union", false, true, "union n: no connected flow"},
      {"bridge_out", false, false, "bridge_out n requires a connected input"},
      {"bridge_out", true, false, "bridge_out n: bridge_id not found"},
      {"bridge_in", true, true, "bridge_in n: bridge_id not found"},
      {"tmap", false, true, "tmap n requires a connected main input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in={} out={}", c.kind, c.with_input, c.with_output));
    std::vector<plan::NodePlan> nodes{node("n", c.kind)};
    std::vector<plan::EdgePlan> edges;
    if (c.with_input) {
      nodes.push_back(node("g", "test_generator", {{"rows", 3}}));
      edges.push_back(edge("g", "output", "n", "input"));
    }
    if (c.with_output) {
      nodes.push_back(node("c", "test_collector"));
      edges.push_back(edge("n", "output", "c", "input"));
    }
    auto r = run_session(lane("L", std::move(nodes), std::move(edges)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("Node n failed: {}", c.message));
  }
}

TEST_F(NodeDispatch, LogWithoutInputCompletesAtOnceAndEndsItsOutput) {
  auto r = run_session(lane("L", {node("log1", "log"), node("c", "test_collector")}, {edge("log1", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  auto completed = events_of_kind<monitor::NodeCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].node_id, "log1");
  // All three values are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(completed[0].stats.rows_in + completed[0].stats.rows_out + completed[0].stats.elapsed_ms, 0u);
}

TEST_F(NodeDispatch, UnionInputOrder) {
  // The list names z, which is wired, q, which has no edge, and a 5 that is no object; the last
  // two must not produce an input.
  Json config{{"union_inputs", Json::array({{{"id", "z"}}, {{"id", "q"}}, 5})}};
  std::vector<plan::NodePlan> nodes{node("u", "test_union_probe", config), node("c", "test_collector")};
  std::vector<plan::EdgePlan> edges{edge("u", "output", "c", "input")};
  for (const char* port : {"b", "a", "input_main", "z"}) {
    std::string g = fmt::format("g_{}", port);
    nodes.push_back(node(g, "test_generator", {{"rows", 1}}));
    edges.push_back(edge(g, "output", "u", port));
  }
  auto r = run_session(lane("L", nodes, edges));
  ASSERT_TRUE(r.ok()) << r.error();
  // input_main comes first, then the configured z, then the remaining ports by name: a before b,
  // although b was wired first.
  EXPECT_EQ(recorded("u"), (std::vector<std::string>{"input_main", "z", "a", "b"}));
}

TEST_F(NodeDispatch, TmapLookupsWithoutEdgesHaveEndedAndUnlistedOutputsDrain) {
  // Each list has one entry with an edge and one without: "missing" must look like a lookup that
  // has ended, "nowhere" like an output that accepts rows.
  Json spec{{"config",
             {{"lookups", Json::array({{{"input_id", "lk1"}}, {{"input_id", "missing"}}})},
              {"outputs", Json::array({{{"output_id", "o1"}}, {{"output_id", "nowhere"}}})}}}};
  auto r = run_session(lane("L",
                            {node("t", "test_tmap_probe", Json::object(), spec), node("g1", "test_generator", {{"rows", 2}}),
                             node("g2", "test_generator", {{"rows", 1}}), node("c", "test_collector")},
                            {edge("g1", "output", "t", "lk1"), edge("g2", "output", "t", "rows"), edge("t", "o1", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  // "rows" is not a lookup, so it is the main input.
  EXPECT_EQ(recorded("t"), (std::vector<std::string>{"lookup:2", "lookup:0", "main-row", "out-ok", "out-ok"}));
  // The probe sent two rows, but only the one on o1 has an edge to the collector.
  EXPECT_EQ(sink().rows_of("c").size(), 1u);
}

TEST_F(NodeDispatch, AnInputTheKindDoesNotTakeIsReleasedWhenTheAttemptEnds) {
  // bridge_in never reads its inputs; once it is refused its upstream sees the port closed
  // and ends, even with more rows than the channel holds.
  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 5000}}), node("b", "bridge_in")},
                            {edge("g", "output", "b", "input")}));
  // Getting a result at all shows that the generator did not stay blocked on its full channel, and
  // the error is that of b, not one from the generator.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node b failed: bridge_in b: bridge_id not found");
}

}  // namespace
}  // namespace velmora::engine::test
