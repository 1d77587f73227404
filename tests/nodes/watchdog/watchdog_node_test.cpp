// The watchdog node in lane sessions against a loopback endpoint whose header follows a script:
// gate releasing its input, stream and edge rows per check, the attempt limit and its
// outcomes, failed checks, and the settings that fail the node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/engine_fixture.h"
#include "nodes/kind_lane.h"
#include "nodes/row_text.h"
#include "support/loopback_http_server.h"
#include "support/loopback_peers.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers /ready with the header X-Data-Ready taking the next value of the script on every
// request (the last one repeats); "-" leaves the header out.
class WatchdogNode : public EngineTest {
 protected:
  // One request to /ready as the endpoint got it. A request without the Authorization header
  // leaves that text empty, because get_header_value falls back to an empty string.
  struct Seen {
    std::string method, authorization;
  };

  void SetUp() override {
    EngineTest::SetUp();
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a thread of the server while the test body may swap the script or read
      // the record, so both sides take mutex_.
      std::lock_guard lock(mutex_);
      // The request is recorded before its value is picked, so seen_.size() - 1 is its own index.
      // With the script {"false", "TRUE"} the first request reads entry 0, the second entry 1, and
      // a third still gets min(2, 1) = 1. The script must not be empty, or at() throws.
      seen_.push_back({req.method, req.get_header_value("Authorization")});
      const std::string& value = script_.at(std::min(seen_.size() - 1, script_.size() - 1));
      if (value != "-") res.set_header("X-Data-Ready", value);
      res.status = 200;
    };
    server_.server.Get("/ready", answer);
    // Announces 50 MB and sends them slowly, until the client goes away.
    server_.server.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Data-Ready", "true");
      const std::string chunk(64 * 1024, 'x');
      // 50 MiB in pieces of 64 KiB makes 800 writes, and with 50 ms before each the body needs at
      // least 40 seconds, far beyond the 5 seconds props() allows a check.
      res.set_content_provider(std::size_t{50} << 20, "application/octet-stream",
                               [chunk](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 // The last write is cut to what is left of the announced length.
                                 // A failed write returns false, which makes the server drop the
                                 // rest once the client has gone.
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    server_.start();
  }
  // Clearing the record together with the new script makes the next request start again at entry
  // 0, so a test with several runs counts just the requests since its last script.
  void script(std::vector<std::string> values) {
    std::lock_guard lock(mutex_);
    script_ = std::move(values);
    seen_.clear();
  }
  // Hands out a copy made under the lock, so a test can index it without holding mutex_.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Json props(Json extra) const {
    // A member of extra takes the place of the default with the same name; the tests that bring
    // their own url or timeoutSec rely on this. The interval of 1 second sets the timing of the
    // stream and edge tests.
    return with_members(Json{{"url", server_.url("/ready")}, {"intervalSec", 1}, {"timeoutSec", 5}}, extra);
  }
  // The watchdog "w" into a collector; with `rows`, a row source feeds it.
  Result<SessionNodeStats> run_watchdog(Json props, Json rows = nullptr) {
    return run_session(kind_lane("w", "watchdog", std::move(props), std::move(rows)));
  }
  // Terminates the run after `ms` milliseconds.
  Result<SessionNodeStats> run_until(int ms, Json props) {
    // run_watchdog blocks until the session ends, so the cancel has to come from a second thread.
    // Its clock starts before the session does, which means the start-up time is taken out of ms.
    std::thread terminate([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      token_.cancel();
    });
    auto run = run_watchdog(std::move(props));
    // The thread uses this fixture, so it must have ended before the method returns.
    terminate.join();
    return run;
  }
  std::vector<std::string> logs(const std::string& level) {
    // Messages of earlier runs in the same test stay in the list, so a second run is looked up at
    // a later index.
    return log_messages(node_events<monitor::NodeLog>("w"), level);
  }
  // Rows pile up over the runs of one test until sink().clear() is called.
  std::vector<plan::Row> out() { return sink().rows_of("c"); }

  velmora::test::LoopbackHttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> script_{"true"};
  std::vector<Seen> seen_;
};

TEST_F(WatchdogNode, GateHoldsTheInputUntilTheHeaderIsReady) {
  // Two entries, so the gate opens on the second check. "TRUE" passes with the default settings
  // although it is in capitals.
  script({"false", "TRUE"});
  auto run = run_watchdog(props({{"method", "get"}, {"authType", "bearer"}, {"authValue", "s3cret"}}),
                          Json::array({{{"id", 1}, {"watchdog_url", "mine"}}, {{"id", 2}}, {{"id", 3}}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 3u);
  // The result fields replace an input field of the same name where it stands.
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"id", "watchdog_url", "watchdog_matched", "watchdog_attempts",
                                                       "watchdog_header", "watchdog_value_found",
                                                       "watchdog_elapsed_ms", "matched_at"}));
  // One result is stamped on all three held rows, including the last two, which came without a
  // watchdog_url of their own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(int_field(rows[i], "id"), i + 1);
    EXPECT_EQ(text_field(rows[i], "watchdog_url"), server_.url("/ready"));
    EXPECT_EQ(text_field(rows[i], "watchdog_matched"), "true");
    EXPECT_EQ(int_field(rows[i], "watchdog_attempts"), 2);
    // The value is reported as the endpoint spelled it, not in a folded form.
    EXPECT_EQ(text_field(rows[i], "watchdog_value_found"), "TRUE");
  }
  EXPECT_EQ(run->at("w").rows_in, 3u);
  EXPECT_EQ(run->at("w").rows_out, 3u);
  auto requests = seen();
  // Three input rows cause two requests: the checks belong to the gate and not to the single row,
  // and they stop at the first match.
  ASSERT_EQ(requests.size(), 2u);
  // The method was configured as "get" and goes out in capitals, while the opening log line below
  // keeps the configured spelling.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].authorization, "Bearer s3cret");
  auto info = logs("info");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], fmt::format("Watchdog [gate] — get {} | X-Data-Ready | every 1s", server_.url("/ready")));
  EXPECT_THAT(info[1], StartsWith("Watchdog [gate]: attempt 1 — HTTP 200 | X-Data-Ready: false | "));
  EXPECT_EQ(logs("ok"), (std::vector<std::string>{"Watchdog [gate]: condition met after 2 attempt(s)"}));
}

TEST_F(WatchdogNode, AGetCheckReadsTheHeadOnly) {
  // The body would take minutes: the check must not wait for it.
  auto run = run_watchdog(props({{"url", server_.url("/large")}, {"method", "GET"}, {"maxAttempts", 1}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_field(rows[0], "watchdog_matched"), "true");
  EXPECT_EQ(text_field(rows[0], "watchdog_value_found"), "true");
}

TEST_F(WatchdogNode, GateWithoutInputSendsOneRowOfTheResult) {
  // "yes" is no ready value by itself; matchMode "present" accepts it because the header is there.
  script({"yes"});
  auto run = run_watchdog(props({{"matchMode", "present"}, {"method", "POST"}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 1u);
  // The comparison stops after the found value, since the elapsed time and the timestamp behind it
  // differ from run to run.
  EXPECT_THAT(row_text(rows[0]), StartsWith(fmt::format("watchdog_matched=true,watchdog_attempts=1,watchdog_url={},"
                                                        "watchdog_header=X-Data-Ready,watchdog_value_found=yes,",
                                                        server_.url("/ready"))));
  ASSERT_EQ(seen().size(), 1u);
  // POST is not used for a check; the request goes out as HEAD.
  EXPECT_EQ(seen()[0].method, "HEAD");
}

TEST_F(WatchdogNode, GateAttemptLimitByOnTimeout) {
  // A header that never reads (a byte outside visible ASCII) counts as missing.
  const Json input = Json::array({{{"id", 1}}, {{"id", 2}}});
  // "present" would accept any readable value, so reaching the limit here proves that this one was
  // taken as missing although the answer was a 200.
  script({"caf\xc3\xa9"});
  auto failed = run_watchdog(props({{"maxAttempts", 1}, {"matchMode", "present"}}), input);
  ASSERT_FALSE(failed);
  // The session puts "Node w failed: " in front of the message, while the NodeFailed event carries
  // it bare.
  EXPECT_EQ(failed.error(), "Node w failed: Watchdog [gate]: attempt limit (1)");
  EXPECT_EQ(node_events<monitor::NodeFailed>("w").at(0).error, "Watchdog [gate]: attempt limit (1)");
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_THAT(logs("info").at(1), HasSubstr("| X-Data-Ready: (missing) |"));
  // A gate that fails drops the rows it was holding.
  EXPECT_TRUE(out().empty());

  script({"false"});
  auto proceed = run_watchdog(props({{"maxAttempts", 2}, {"onTimeout", "proceed"}}), input);
  ASSERT_TRUE(proceed) << proceed.error();
  // Rows let through at the limit get two fields, the outcome and the number of attempts, and not
  // the full result.
  EXPECT_EQ(rows_text(out()), (std::vector<std::string>{"id=1,watchdog_matched=false,watchdog_attempts=2",
                                                        "id=2,watchdog_matched=false,watchdog_attempts=2"}));
  EXPECT_THAT(logs("warn"), ::testing::Contains("Watchdog [gate]: attempt limit (2)"));

  // The two rows of the previous run would otherwise still be in the collector and break the empty
  // check.
  sink().clear();
  script({"false"});
  auto skip = run_watchdog(props({{"maxAttempts", 1}, {"onTimeout", "skip"}}), input);
  ASSERT_TRUE(skip) << skip.error();
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(skip->at("w").rows_out, 0u);
}

TEST_F(WatchdogNode, StreamSendsARowForEachPositiveCheckUntilTerminated) {
  // Checks at about 0, 1 and 2 seconds; the run ends at 2.5. maxAttempts plays no part.
  script({"true", "false", "true"});
  // 2.5 seconds lies halfway between the third check and a fourth one at 3 seconds, which leaves
  // about half a second for a slow start.
  auto run = run_until(2500, props({{"watchMode", "stream"}, {"maxAttempts", 1}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(int_field(rows[0], "watchdog_attempts"), 1);
  // The attempts field numbers the checks and not the rows: the negative check at 1 second took
  // number 2.
  EXPECT_EQ(int_field(rows[1], "watchdog_attempts"), 3);
  // Without an input row the seven result fields stand alone.
  EXPECT_EQ(rows[0].size(), 7u);
  EXPECT_EQ(logs("info").at(1), "Watchdog [stream]: emitted row #1 | X-Data-Ready: true");
  EXPECT_EQ(logs("ok"), (std::vector<std::string>{"Watchdog [stream]: finished — 2 positive detections in 3 checks"}));
  EXPECT_EQ(run->at("w").rows_out, 2u);
}

TEST_F(WatchdogNode, EdgeSendsTheTransitionsItsTriggerSelects) {
  // The first value only sets the state to compare with. The third check is the rising edge, the
  // fifth the falling one, and 4.5 seconds ends the run before a sixth.
  script({"false", "false", "true", "true", "false"});
  auto run = run_until(4500, props({{"watchMode", "edge"}, {"edgeTrigger", "rising"}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 1u);
  // The seven result fields plus watchdog_edge and watchdog_prev.
  EXPECT_EQ(rows[0].size(), 9u);
  EXPECT_EQ(int_field(rows[0], "watchdog_attempts"), 3);
  EXPECT_EQ(text_field(rows[0], "watchdog_edge"), "rising");
  EXPECT_EQ(text_field(rows[0], "watchdog_prev"), "false");
  // The falling edge is logged although the trigger leaves it out; it gives no row and is missing
  // from the count in the closing line, which says 1.
  EXPECT_EQ(logs("info"), (std::vector<std::string>{
                              fmt::format("Watchdog [edge] — HEAD {} | X-Data-Ready | every 1s", server_.url("/ready")),
                              "Watchdog [edge]: initial state — matched false",
                              "Watchdog [edge]: transition rising — X-Data-Ready: false → true",
                              "Watchdog [edge]: transition falling — X-Data-Ready: true → false"}));
  EXPECT_EQ(logs("ok"), (std::vector<std::string>{"Watchdog [edge]: finished — 1 transitions in 5 checks"}));
}

TEST_F(WatchdogNode, FailedChecksAreWarningsAndTheLoopGoesOn) {
  // A check that outlives its time-out, then one on a closed port: both count as attempts.
  velmora::test::SilentPeer silent;
  auto slow = run_watchdog(
      props({{"url", fmt::format("http://127.0.0.1:{}/ready", silent.port())}, {"timeoutSec", 1}, {"maxAttempts", 1}}));
  ASSERT_FALSE(slow);
  auto warn = logs("warn");
  // When the limit fails the node it adds no warning of its own, so the failed check stands alone
  // here.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], StartsWith("Watchdog: check failed — Watchdog: "));

  // A limit of 0 seconds leaves no time for any answer: nothing is sent.
  script({"true"});
  auto zero = run_watchdog(props({{"timeoutSec", 0}, {"maxAttempts", 1}, {"onTimeout", "skip"}}));
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_TRUE(seen().empty());
  // Index 0 is still the warning of the slow run above.
  EXPECT_EQ(logs("warn").at(1), "Watchdog: check failed — Watchdog: timed out (timeoutSec 0)");

  auto closed = run_watchdog(props({{"url", fmt::format("http://127.0.0.1:{}/ready", velmora::test::closed_loopback_port())},
                                    {"maxAttempts", 2},
                                    {"onTimeout", "proceed"}}));
  ASSERT_TRUE(closed) << closed.error();
  // The two runs before sent no rows, so the collector holds this one alone without being cleared.
  EXPECT_EQ(rows_text(out()), (std::vector<std::string>{"watchdog_matched=false,watchdog_attempts=2"}));
}

TEST_F(WatchdogNode, SettingsThatFailTheNode) {
  // props() is left out because it would fill in a url. A url of blanks counts as none.
  auto no_url = run_watchdog(Json{{"url", "  "}});
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), "Node w failed: watchdog w: URL not configured");
  // Mode names must match in case, unlike the method, where "get" is accepted.
  auto mode = run_watchdog(props({{"watchMode", "Gate"}}));
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(), "Node w failed: watchdog w: unknown mode 'Gate'");
  EXPECT_EQ(node_events<monitor::NodeFailed>("w").back().error, "watchdog w: unknown mode 'Gate'");
  // The second run had a working url, so an empty record shows that the mode is refused before the
  // first check.
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace velmora::engine::test
