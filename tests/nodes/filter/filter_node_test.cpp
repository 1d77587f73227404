// The filter node in a lane: first-match routing, reject, unconnected branches, shared ids,
// events and the summary line, and the ordered release of later branches with its waiting,
// failure and cancellation.
#include "nodes/filter/filter_node.h"

#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine_fixture.h"
#include "nodes/expr_ir.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Sends small sets of rows through a filter node in a lane and checks what it leaves behind: the
// rows in the collectors, the lines on stderr, the monitor events and the failure message. eq()
// makes a condition on the field "f", rows_of_f() numbers the rows so that ns() can tell which of
// them arrived and in what order, and FilterTest::run() builds the lane around them. A test that
// runs more than one lane clears the sink before it compares rows again and moves mark_ before it
// reads events again, so that results of the earlier run are left out. The last two tests cover
// the ordered mode, where later branches are held until the nodes behind the earlier one have
// finished.
Json eq(const char* id, const char* label, const char* value) {
  return {{"id", id}, {"label", label}, {"mode", "visual"},
          {"clauses", Json::array({{{"field", "f"}, {"operator", "=="}, {"value", value}}})}};
}
Json rows_of_f(std::vector<const char*> values) {
  Json rows = Json::array();
  int n = 0;
  // Numbering starts at 1: {"a", "b"} gives n=1 with f="a" and n=2 with f="b".
  for (const char* v : values) rows.push_back({{"n", ++n}, {"f", v}});
  return rows;
}
std::vector<std::int64_t> ns(const std::vector<plan::Row>& rows) {
  std::vector<std::int64_t> out;
  for (const plan::Row& r : rows) out.push_back(int_field(r, "n"));
  return out;
}

class FilterTest : public EngineTest {
 protected:
  // Rows into the filter "f"; each listed port to a collector "c_<port>" unless `extra`
  // nodes and edges say otherwise.
  Result<SessionNodeStats> run(Json config, Json rows, std::vector<std::string> ports,
                               std::vector<plan::NodePlan> extra = {}, std::vector<plan::EdgePlan> extra_edges = {},
                               Json props = Json::object()) {
    std::vector<plan::NodePlan> nodes{node("src", "test_rows", {{"rows", std::move(rows)}}),
                                      node("f", "filter", Json::object(),
                                           Json{{"config", std::move(config)}, {"props", std::move(props)}})};
    std::vector<plan::EdgePlan> edges{edge("src", "output", "f", "input")};
    // A port that is neither listed here nor used in extra_edges stays unconnected, which is how
    // the tests get branches and rejects without a consumer.
    for (const std::string& p : ports) {
      nodes.push_back(node("c_" + p, "test_collector"));
      edges.push_back(edge("f", p, "c_" + p, "input"));
    }
    for (auto& n : extra) nodes.push_back(std::move(n));
    // The extra edges may start at "f" or join extra nodes; their ids have to match nodes of this
    // lane.
    for (auto& e : extra_edges) edges.push_back(std::move(e));
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // Returns the first failure recorded for the node, so an earlier run's failure would hide a
  // later one unless mark_ has been moved. An empty result means that the node did not fail.
  std::string failure_of(const std::string& node_id) {
    for (const auto& f : events_of_kind<monitor::NodeFailed>()) {
      if (f.node_id == node_id) return f.error;
    }
    return "";
  }
};

TEST_F(FilterTest, FirstMatchWinsAndUnmatchedRowsGoToReject) {
  // Conditions 2 and 3 both hold for "b": only 2 counts. "x" is unconnected but counted, and
  // "c" shares its port and count with the first condition.
  Json config = {{"conditions", Json::array({eq("p1", "One", "a"), eq("p2", "Two", "b"),
                                             eq("p3", "Three", "b"),
                                             eq("x", "Lost", "lost"), eq("p1", "Again", "c")})}};
  ::testing::internal::CaptureStderr();
  // The prop is one the node does not use, which produces the [spec] line checked below.
  auto r = run(config, rows_of_f({"a", "b", "lost", "c", "a"}), {"p1", "p2", "p3"}, {}, {}, {{"unused", 1}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // Row 1 and row 5 hold "a" and row 4 holds "c"; both conditions deliver to p1 in the order of
  // arrival.
  EXPECT_EQ(ns(sink().rows_of("c_p1")), (std::vector<std::int64_t>{1, 4, 5}));
  EXPECT_EQ(ns(sink().rows_of("c_p2")), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(sink().rows_of("c_p3").empty());
  // The summary goes by condition but counts by port: "One" and "Again" share p1, so both show its
  // 3 rows.
  EXPECT_NE(err.find("[filter f] One:3 Two:1 Three:0 Lost:1 Again:3 | reject:0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[spec][filter] f: 1 props received, unused: unused\n"), std::string::npos) << err;
  auto stats = node_events<monitor::NodeOutputStats>("f");
  ASSERT_EQ(stats.size(), 1u);
  // The event goes by port instead. p3 matched nothing and is absent, while reject is listed even
  // at 0.
  EXPECT_EQ(stats[0].counts, (std::map<std::string, std::uint64_t>{{"p1", 3}, {"p2", 1}, {"reject", 0}, {"x", 1}}));
  auto completed = node_events<monitor::NodeCompleted>("f");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].stats.rows_in, 5u);
  // Three rows to p1 and one to p2.
  EXPECT_EQ(completed[0].stats.rows_out, 4u);  // the unconnected branch delivered nothing
  EXPECT_EQ(completed[0].stats.rows_rejected, 0u);
}

TEST_F(FilterTest, RejectWithAndWithoutPortAndNoConditions) {
  Json config = {{"conditions", Json::array({eq("p1", "One", "a")})}, {"exec_mode", "sequential"}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(config, rows_of_f({"a", "z", "y"}), {"p1", "reject"}).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ns(sink().rows_of("c_reject")), (std::vector<std::int64_t>{2, 3}));
  // This mode is accepted but streams as the parallel one does, and the log says so.
  EXPECT_NE(err.find("[filter f] exec mode 'sequential' = parallel (streaming)\n"), std::string::npos) << err;
  // Rows sent to a connected reject port are not part of rows_out: one "a" matched and two rows
  // went to reject.
  EXPECT_EQ(node_events<monitor::NodeCompleted>("f").at(0).stats.rows_out, 1u);

  sink().clear();
  // Later event checks index with at(0), which must find the second run's event.
  mark_ = bus_mark();
  ::testing::internal::CaptureStderr();
  // With no conditions in the config no row can match, so both go to reject, which has no consumer
  // here.
  ASSERT_TRUE(run(Json::object(), rows_of_f({"a", "b"}), {}).ok());
  err = ::testing::internal::GetCapturedStderr();
  // The two spaces before the bar are the empty list of conditions.
  EXPECT_NE(err.find("[filter f]  | reject:2\n"), std::string::npos) << err;
  EXPECT_EQ(node_events<monitor::NodeOutputStats>("f").at(0).counts, (std::map<std::string, std::uint64_t>{{"reject", 2}}));
  // Rejected rows are counted although nothing is connected to receive them.
  EXPECT_EQ(node_events<monitor::NodeCompleted>("f").at(0).stats.rows_rejected, 2u);
}

TEST_F(FilterTest, ManyRowsAndProgress) {
  Json rows = Json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"n", i}, {"f", i % 3 == 0 ? "a" : "b"}});
  Json config = {{"conditions", Json::array({eq("p1", "One", "a"), eq("p2", "Two", "b")})}};
  ASSERT_TRUE(run(config, rows, {"p1", "p2"}).ok());
  // Of 0 to 999, the multiples of 3 are 334 numbers, 0 included; the other 666 go to p2.
  EXPECT_EQ(sink().rows_of("c_p1").size(), 334u);
  const auto p2 = ns(sink().rows_of("c_p2"));
  ASSERT_EQ(p2.size(), 666u);
  // Being sorted shows that the branch kept the order of its input.
  EXPECT_TRUE(std::is_sorted(p2.begin(), p2.end()));
  auto progress = node_events<monitor::NodeProgress>("f");
  ASSERT_GE(progress.size(), 1u);
  EXPECT_LE(progress.size(), 2u);
  // The first progress event comes at 500 rows, so 1000 rows allow two at most.
  EXPECT_EQ(progress[0].rows_in, 500u);
}

TEST_F(FilterTest, CodeConditionsDrawTheNodesCounters) {
  // A visual condition before the expression: the counter is drawn once per row that reaches it.
  Json draws = {{"kind", "BinaryOp"}, {"op", "Gt"},
                {"left", {{"kind", "FunctionCall"}, {"name", "next"}, {"args", Json::array({literal("seq")})}}},
                {"right", literal(1)}};
  Json config = {{"conditions", Json::array({eq("p0", "Never", "none"),
                                             {{"id", "p1"}, {"label", "Drawn"}, {"mode", "code"}, {"expr", draws}}})}};
  ASSERT_TRUE(run(config, rows_of_f({"a", "b", "c"}), {"p1", "reject"}).ok());
  // The counter yields 1, 2 and 3 for the three rows, and the test is "> 1": row 1 goes to reject,
  // rows 2 and 3 pass. A second draw for a row would shift these numbers.
  EXPECT_EQ(ns(sink().rows_of("c_p1")), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(ns(sink().rows_of("c_reject")), (std::vector<std::int64_t>{1}));
}

TEST_F(FilterTest, Failures) {
  // The rows have no field "g", so its comparison meets a null under "error".
  Json null_error = {{"conditions", Json::array({{{"id", "p1"}, {"label", "Strict"}, {"mode", "visual"},
                                                  {"clauses", Json::array({{{"field", "g"}, {"operator", "=="}}})}}})},
                     {"null_behavior", "error"}};
  EXPECT_FALSE(run(null_error, rows_of_f({"a"}), {"p1"}).ok());
  // A failure while evaluating a row starts with the condition; faults found while setting up, as
  // below, start with "filter f:".
  EXPECT_EQ(failure_of("f"), "condition 'Strict': Field 'g' is null");

  // Without a new mark, failure_of would return the failure of the run before.
  mark_ = bus_mark();
  // The number 1 is not taken as true: the config reader insists on a boolean.
  EXPECT_FALSE(run({{"case_sensitive", 1}}, rows_of_f({"a"}), {}).ok());
  EXPECT_EQ(failure_of("f"), "filter f: invalid config: invalid type: integer `1`, expected a boolean");

  mark_ = bus_mark();
  EXPECT_FALSE(run({{"conditions", Json::array({Json::object()})}}, rows_of_f({"a"}), {}).ok());
  EXPECT_EQ(failure_of("f"), "filter f: condition '': unknown mode ''");

  mark_ = bus_mark();
  auto no_input = run_session(lane("L", {node("f", "filter", Json::object(), Json{{"config", Json::object()}})}));
  EXPECT_FALSE(no_input.ok());
  EXPECT_EQ(failure_of("f"), "filter f requires a connected input");
}

TEST_F(FilterTest, OrderedReleasesLaterBranchesAfterTheirPredecessor) {
  Json config = {{"conditions", Json::array({eq("p1", "A", "a"), eq("p2", "B", "b")})}, {"exec_mode", "ordered_wait"}};
  ::testing::internal::CaptureStderr();
  // The first row belongs to B, so it has to be held while A is still being served; the row for A
  // comes second.
  auto r = run(config, rows_of_f({"b", "a", "z", "b"}), {"p1", "p2", "reject"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ns(sink().rows_of("c_p1")), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ns(sink().rows_of("c_p2")), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(ns(sink().rows_of("c_reject")), (std::vector<std::int64_t>{3}));
  const auto waiting = err.find("[filter f] ordered: waiting for branch 'A' (1 downstream node(s))\n");
  // Rows 1 and 4 are the two that were held for B.
  const auto releasing = err.find("[filter f] ordered: releasing branch 'B' (2 rows)\n");
  ASSERT_NE(waiting, std::string::npos) << err;
  ASSERT_NE(releasing, std::string::npos) << err;
  // Comparing positions in the captured text proves the order: the wait is logged before the
  // release.
  EXPECT_LT(waiting, releasing);
  // One row for A and two for B; the rejected row is left out.
  EXPECT_EQ(node_events<monitor::NodeCompleted>("f").at(0).stats.rows_out, 3u);

  // One condition: nothing to order, so it streams without a word about it.
  sink().clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run({{"conditions", Json::array({eq("p1", "A", "a")})}, {"exec_mode", "ordered_wait"}},
                  rows_of_f({"a"}), {"p1"})
                  .ok());
  const std::string single = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(single.find("ordered"), std::string::npos) << single;
  EXPECT_EQ(ns(sink().rows_of("c_p1")), (std::vector<std::int64_t>{1}));
}

TEST_F(FilterTest, OrderedSharingFailureAndCancellation) {
  Json config = {{"conditions", Json::array({eq("p1", "A", "a"), eq("p2", "B", "b")})}, {"exec_mode", "ordered_wait"}};
  // "both" is fed by A and B: named in the warning, not awaited; "own" is A's alone.
  {
    ::testing::internal::CaptureStderr();
    // "both" cannot finish before B's rows have ended, and B is held until A's downstream has
    // finished, so waiting for it would block the run for good.
    auto r = run(config, rows_of_f({"a", "b"}), {},
                 {node("both", "test_collector"), node("own", "test_collector")},
                 {edge("f", "p1", "both", "in1"), edge("f", "p2", "both", "in2"), edge("f", "p1", "own", "input")});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(err.find("[filter f] ordered: branch 'A' shares downstream node(s) both with a later branch or reject — "
                       "those cannot be awaited\n"),
              std::string::npos)
        << err;
    // The count of 1 is "own"; the shared node is left out of the wait.
    EXPECT_NE(err.find("waiting for branch 'A' (1 downstream node(s))"), std::string::npos) << err;
  }
  // A node downstream of A fails: B is never sent.
  {
    sink().clear();
    mark_ = bus_mark();
    // p1 leads to a node that fails on purpose, so the wait for A ends with a failure and p2's
    // collector must stay empty.
    auto r = run(config, rows_of_f({"a", "b"}), {"p2"}, {node("bad", "test_failer", {{"message", "boom"}})},
                 {edge("f", "p1", "bad", "input")});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(failure_of("f"),
              "filter f: the downstream of branch 'A' did not complete successfully (bad); branch 'B' and the "
              "following ones were not emitted");
    EXPECT_TRUE(sink().rows_of("c_p2").empty());
  }
  // Cancelled while waiting: the held rows are dropped, said on the panel, and the node ends.
  {
    sink().clear();
    mark_ = bus_mark();
    // The token is copied into the thread. Cancelling after 200 ms falls within the 2 seconds the
    // slow node is set to sleep, which is when the filter waits for branch A.
    std::thread canceller([token = token_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token.cancel();
    });
    ::testing::internal::CaptureStderr();
    auto r = run(config, rows_of_f({"a", "b", "b"}), {"p2"}, {node("slow", "test_sleeper", {{"seconds", 2}})},
                 {edge("f", "p1", "slow", "input")});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    canceller.join();
    // Cancelling is not a failure; the run still reports success.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(err.find("[filter f] ordered: run cancelled, later branches not emitted\n"), std::string::npos) << err;
    EXPECT_TRUE(sink().rows_of("c_p2").empty());
    auto logs = node_events<monitor::NodeLog>("f");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "warn");
    // The 2 are the two "b" rows held for p2.
    EXPECT_EQ(logs[0].message, "ordered: run cancelled, 2 held row(s) of later branches were not emitted");
    // The node reports its completion even though it dropped rows.
    ASSERT_EQ(node_events<monitor::NodeCompleted>("f").size(), 1u);
  }
}

}  // namespace
}  // namespace velmora::engine::test
