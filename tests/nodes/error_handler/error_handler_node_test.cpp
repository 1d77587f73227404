// The error handler: per error row the log, the forward on error_out, the drop and the lane
// abort, by the first rule that matches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nodes/error_handler/error_handler_node.h"
#include "engine/engine_fixture.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::error_handler;

using json::Json;
using ::testing::Contains;
using ::testing::ElementsAre;

// The message is added after advanced() has built the configuration, so flags such as critical or
// excludeFromErrorLog and the failure text travel together.
Json failer(const char* message, Json options = Json::object()) {
  Json config = advanced(std::move(options));
  config["message"] = message;
  return config;
}

// The rules are stored as given. Tests that want them applied pass dumped JSON text; a plain array
// is accepted here too, but the handler then behaves as if it had no rules.
Json handler_spec(Json rules) { return Json{{"props", {{"rules", std::move(rules)}}}}; }

class ErrorHandlerNode : public EngineTest {
 protected:
  // Equality lets the matchers compare whole entries, and PrintTo makes a failed comparison
  // readable, for example "error#1 f: boom".
  struct Log {
    std::string level;
    std::uint64_t row_num;
    std::string message;
    friend bool operator==(const Log&, const Log&) = default;
    friend void PrintTo(const Log& l, std::ostream* os) { *os << l.level << "#" << l.row_num << " " << l.message; }
  };
  // Keeps the log events of eh in bus order and checks on the way that each one is aimed at the
  // panel.
  std::vector<Log> handler_logs() {
    std::vector<Log> out;
    for (auto& log : events_of_kind<monitor::NodeLog>()) {
      if (log.node_id == "eh") {
        EXPECT_EQ(log.target, "panel");
        out.push_back({log.level, log.row_num, log.message});
      }
    }
    return out;
  }
  // Names the failed node of each row that reached "after", in order of arrival, so an empty list
  // means that nothing was forwarded.
  std::vector<std::string> forwarded() {
    std::vector<std::string> out;
    for (const plan::Row& row : sink().rows_of("after")) out.push_back(text_field(row, "_error_node_id"));
    return out;
  }
  // The given nodes, the handler "eh" with the rules and its error_out collected by "after".
  Result<SessionNodeStats> run_handler(std::vector<plan::NodePlan> nodes, Json spec, std::vector<plan::EdgePlan> edges = {}) {
    // The helper draws no edge into eh: error rows reach the handler without one. Callers pass
    // only the edges among their own nodes.
    nodes.push_back(node("eh", "error_handler", Json::object(), std::move(spec)));
    nodes.push_back(node("after", "test_collector"));
    edges.push_back(edge("eh", "error_out", "after", "input"));
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
};

TEST_F(ErrorHandlerNode, WithoutRulesEveryErrorIsLoggedAndForwarded) {
  // The last spec holds a real array instead of text. Its "ignore" rule would silence the error if
  // it were read, yet the outcome equals that of no rules.
  for (Json spec : {Json::object(), handler_spec("[]"), handler_spec(Json::array({{{"matchType", "always"}, {"action", "ignore"}}}))}) {
    SCOPED_TRACE(spec.dump());
    sink().clear();
    // Moving the mark hides the events of earlier passes, as clearing the sink does for their
    // rows.
    mark_ = bus_mark();
    auto r = run_handler({node("f", "test_failer", failer("boom"))}, spec);
    ASSERT_FALSE(r.ok());
    // Handling an error does not turn the session into a success: the failure of f is still its
    // result.
    EXPECT_EQ(r.error(), "Node f failed: boom");
    EXPECT_THAT(handler_logs(), ElementsAre(Log{"error", 1, "f: boom"}));
    EXPECT_THAT(forwarded(), ElementsAre("f"));
  }
}

TEST_F(ErrorHandlerNode, TheFirstMatchingRuleDecides) {
  // The spaces around the match value are trimmed, so f meets the first rule and is ignored
  // without a log. Node x has another type, falls through to the second rule, and is logged but
  // not forwarded.
  Json rules = Json::array({{{"matchType", "node_type"}, {"matchValue", " test_failer "}, {"action", "ignore"}},
                            {{"matchType", "always"}, {"action", "log_only"}}});
  auto r = run_handler({node("f", "test_failer", failer("boom")), node("x", "no_such_kind")}, handler_spec(rules.dump()));
  ASSERT_FALSE(r.ok());
  auto logs = handler_logs();
  ASSERT_EQ(logs.size(), 2u);
  // With rules present, the handler first logs their count at row 0. Rule numbers in later
  // messages start at 1.
  EXPECT_EQ(logs[0], (Log{"info", 0, "2 regole attive"}));
  EXPECT_EQ(logs[1].level, "error");
  EXPECT_EQ(logs[1].message, "x: Unsupported node type: no_such_kind [regola #2 → log_only]");
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(ErrorHandlerNode, AMatchTypeInAnotherCaseNeverMatches) {
  Json rules = Json::array({{{"matchType", "Always"}, {"action", "ignore"}}});
  auto r = run_handler({node("f", "test_failer", failer("boom"))}, handler_spec(rules.dump()));
  ASSERT_FALSE(r.ok());
  // The rule still counts as active, but the error is treated as unmatched: logged without a rule
  // suffix and forwarded.
  EXPECT_THAT(handler_logs(), ElementsAre(Log{"info", 0, "1 regole attive"}, Log{"error", 1, "f: boom"}));
  EXPECT_THAT(forwarded(), ElementsAre("f"));
}

// Exclusion drops the row under "emit" but yields to "stop". A critical row is at least logged, so
// "ignore" becomes "log_only", and it aborts the lane whatever the rule says. The suffix in the
// log shows the adjusted action, not the configured one.
TEST_F(ErrorHandlerNode, ExcludedAndCriticalRowsAdjustTheAction) {
  struct Case {
    const char* name;
    Json options;
    const char* action;
    std::vector<Log> logs;  // messages are regular expressions (the count of interrupted nodes
                            // depends on whether the failed node has ended yet)
    std::vector<std::string> forwarded;
    std::string interrupted_reason;  // empty: the lane is not aborted
  };
  const Case cases[] = {
      {"excluded under emit is dropped", {{"excludeFromErrorLog", "true"}}, "emit", {}, {}, ""},
      {"excluded under stop still stops",
       {{"excludeFromErrorLog", "true"}},
       "stop",
       {{"error", 1, R"(f: boom \[regola #1 → stop\])"}, {"error", 1, "'Stop' rule on f: interrupted [12] nodes still running"}},
       {"f"},
       "'stop' rule on f"},
      {"critical under ignore is logged only and aborts",
       {{"critical", "true"}},
       "ignore",
       {{"error", 1, R"(f: boom \[regola #1 → log_only\])"}, {"error", 1, "CRITICAL error on f: interrupted [12] nodes still running"}},
       {},
       "critical error on f"},
      {"critical under emit is forwarded and aborts",
       {{"critical", "true"}},
       "emit",
       {{"error", 1, R"(f: boom \[regola #1 → emit\])"}, {"error", 1, "CRITICAL error on f: interrupted [12] nodes still running"}},
       {"f"},
       "critical error on f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().clear();
    mark_ = bus_mark();
    // This is the positional form of a rule: match type, match value, action. The handler accepts
    // it as well as the form with named keys.
    Json rules = Json::array({Json::array({"always", "", c.action})});
    // The sleeper is ended only by an abort; without one it is given a short nap.
    Json sleep = c.interrupted_reason.empty() ? Json{{"seconds", 0}} : Json::object();
    auto r = run_handler({node("slow", "test_sleeper", sleep), node("f", "test_failer", failer("boom", c.options))},
                         handler_spec(rules.dump()));
    ASSERT_FALSE(r.ok());
    auto logs = handler_logs();
    ASSERT_FALSE(logs.empty());
    // Removing the leading count line aligns the remaining entries with the expected ones; the
    // check above ensures that there is one to remove.
    logs.erase(logs.begin());  // the rule count
    ASSERT_EQ(logs.size(), c.logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i].level, c.logs[i].level);
      EXPECT_EQ(logs[i].row_num, c.logs[i].row_num);
      // The pattern has to match the whole message. Brackets around the rule are escaped, while
      // [12] accepts either 1 or 2 interrupted nodes.
      EXPECT_THAT(logs[i].message, ::testing::MatchesRegex(c.logs[i].message));
    }
    EXPECT_EQ(forwarded(), c.forwarded);
    auto interrupted = events_of_kind<monitor::NodeInterrupted>();
    if (c.interrupted_reason.empty()) {
      EXPECT_TRUE(interrupted.empty());
    } else {
      // Even when the log counts two nodes still running, a single interruption event is expected,
      // for the sleeper and not for the node that failed.
      ASSERT_EQ(interrupted.size(), 1u);
      EXPECT_EQ(interrupted[0].node_id, "slow");
      EXPECT_EQ(interrupted[0].reason, c.interrupted_reason);
    }
  }
}

TEST_F(ErrorHandlerNode, AStopRowIsReportedWithoutConsultingTheRules) {
  // If the rules were consulted, this one would drop the row, so the log and the forwarded row
  // below prove that it was bypassed.
  Json rules = Json::array({{{"matchType", "always"}, {"action", "ignore"}}});
  auto r = run_handler({node("g", "test_generator", {{"rows", 2}}),
                        node("st", "stop", Json::object(), Json{{"props", {{"message", "enough"}}}})},
                       handler_spec(rules.dump()), {edge("g", "output", "st", "input")});
  // A deliberate stop is not a failure, so the session succeeds and its statistics can be read
  // from the result.
  ASSERT_TRUE(r.ok()) << r.error();
  auto logs = handler_logs();
  EXPECT_THAT(logs, Contains(Log{"warn", 1, "Deliberate shutdown by st: stop deliberato: enough"}));
  EXPECT_THAT(forwarded(), ElementsAre("st"));
  // Of the two rows generated, none reaches the handler: the one row counted in and out is the
  // stop row from st.
  EXPECT_EQ(r.value().at("eh").rows_in, 1u);
  EXPECT_EQ(r.value().at("eh").rows_out, 1u);
}

TEST_F(ErrorHandlerNode, AClosedErrorOutIsReportedOnce) {
  // Both failers wait until the consumer of error_out has been refused and released its input.
  Json first = failer("one"), second = failer("two");
  // Without this wait a failer could send its error while the input of gone was still open, and
  // the closed output would not be met by both rows.
  first["wait_for"] = "gone";
  second["wait_for"] = "gone";
  // The lane is built directly because run_handler() would connect error_out to a working
  // collector.
  auto r = run_session(lane("L",
                            {node("f1", "test_failer", first), node("f2", "test_failer", second),
                             node("eh", "error_handler"), node("gone", "no_such_kind")},
                            {edge("eh", "error_out", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  auto logs = handler_logs();
  int closed = 0, errors = 0;
  for (const Log& log : logs) {
    // Two rows meet the closed output but the notice must appear once. It is not logged at error
    // level, so it leaves the count of two errors unchanged.
    closed += log.message == "Downstream pipeline of error_out closed: subsequent errors stay in the panel";
    errors += log.level == "error";
  }
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(errors, 2);
  bool counted = false;
  // The session failed and returns no statistics, so they are taken from the completion event:
  // both rows came in and neither went out.
  for (auto& e : events_of_kind<monitor::NodeCompleted>()) counted |= e.node_id == "eh" && e.stats.rows_in == 2 && e.stats.rows_out == 0;
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace velmora::engine::test
