/*
 * Checks the way of monitor events out of an EventBus: run_monitor_pusher filters them by level,
 * enriches RunStarted, writes the lines to standard output and sends the same text to an HTTP
 * endpoint, or to a fallback file when delivery fails. The delivery tests fill the bus up to a
 * final event before they start the pusher, so it can finish on the test's own thread. Captured
 * standard output then serves as the reference for request bodies and fallback contents. The
 * remaining tests take single parts, such as one pusher pass, the level filter or the enrichment.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "monitor/monitor_pusher.h"
#include "support/monitor_endpoint.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::monitor {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::HasSubstr;
using testing::Not;
using test::MonitorEndpoint;

// Runs each test in its own empty directory, where the fallback file lands.
class MonitorPushing : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  std::string fallback() const {
    std::ifstream in(dir_ / kMonitorFallbackFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool fallback_exists() const { return fs::exists(dir_ / kMonitorFallbackFile); }

  // Queues a whole run whose last event sets the pusher's result: 0 for RunCompleted, 1 for
  // RunFailed. Of the five events, "diagnostico" lets all through and "normale" drops the memory
  // sample, leaving four lines.
  static void fill_run(EventBus& bus, MonitorEvent last) {
    bus.push(RunStarted{"r1", 2, 100});
    bus.push(NodeProgress{"r1", "l", "n", 1, 1, 0, 3.5});
    bus.push(MemorySample{"r1", 1, 2, std::nullopt});
    bus.push(NodeLog{"r1", "l", "n", "N", "info", 0, "hello", "panel"});
    bus.push(std::move(last));
  }

  test::TempDir temp_;
  // Refers into temp_, so temp_ has to stay declared above it: members are initialised in
  // declaration order.
  const fs::path& dir_ = temp_.path();
  fs::path old_cwd_;
};

TEST_F(MonitorPushing, DeliversOneFinalBatchWithTokenAndMirrorsItOnStdout) {
  MonitorEndpoint endpoint(204);
  EventBus bus;
  fill_run(bus, RunCompleted{"r1", RunStats{"r1", {}, 5, 1, 0}, 5});

  testing::internal::CaptureStderr();
  auto client = open_monitor_client(endpoint.url(), true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "monitor: pushing to " + endpoint.url() +
                     " (local fallback: velmora-monitor-fallback.ndjson) [with token]\n");
  ASSERT_NE(client, nullptr);

  // The settings carry a bare pointer, so client must stay alive until the pusher returns. The
  // inner space in the token checks that it goes into the header unaltered.
  PusherSettings settings{client.get(), endpoint.url(), "tok en", "normale", {}};
  settings.enrichment.plan_name = "Orders";
  settings.enrichment.log_level = "normale";
  settings.enrichment.artifact_id = "art-1";
  testing::internal::CaptureStdout();
  int code = run_monitor_pusher(bus, settings);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);  // a run shorter than 250 ms goes out in the final push
  EXPECT_EQ(requests[0].content_type, "application/x-ndjson");
  EXPECT_EQ(requests[0].authorization, "Bearer tok en");
  EXPECT_EQ(requests[0].body, out);

  std::vector<std::string> lines;
  std::istringstream body(out);
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);  // the memory sample is filtered out at "normale"
  // The timestamp changes from run to run and is matched as digits. The enrichment follows the
  // event's own fields, and values left unset do not appear.
  EXPECT_THAT(lines[0], testing::MatchesRegex(
      R"(\{"timestamp":[0-9]+,"event":\{"type":"RunStarted","payload":\{"run_id":"r1","lane_count":2,)"
      R"("started_at":100,"plan_name":"Orders","log_level":"normale","artifact_id":"art-1"\}\}\})"));
  EXPECT_THAT(lines[1], HasSubstr(R"("type":"NodeProgress")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("type":"NodeLog")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("type":"RunCompleted")"));
  EXPECT_FALSE(fallback_exists());
  // The bus keeps the published event unenriched.
  EXPECT_EQ(std::get<RunStarted>(bus.entries_after(0)[0].event).run_id, "r1");
}

TEST_F(MonitorPushing, UndeliveredBatchesGoToTheFallbackFileWithoutRetry) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens on the port
  } cases[] = {{"500", 500}, {"401", 401}, {"absent endpoint", 0}};
  for (const auto& c : cases) {
    // The cases share one directory and the fallback file is appended to, so a leftover from the
    // previous case would come first in the comparison.
    fs::remove(dir_ / kMonitorFallbackFile);
    std::optional<MonitorEndpoint> endpoint;
    std::string url = "http://127.0.0.1:9/ingest";
    if (c.status != 0) {
      endpoint.emplace(c.status);
      url = endpoint->url();
    }
    EventBus bus;
    fill_run(bus, RunFailed{"r1", "boom", 3});
    testing::internal::CaptureStderr();
    auto client = open_monitor_client(url, false);
    testing::internal::GetCapturedStderr();
    // The header is sent as a batch of its own and fails before the pusher starts, so the file
    // must hold it ahead of the run's lines.
    push_monitor_batch("{\"header\":1}\n", client.get(), url, std::nullopt);
    testing::internal::CaptureStdout();
    int code = run_monitor_pusher(bus, PusherSettings{client.get(), url, std::nullopt, "essenziale", {}});
    std::string out = testing::internal::GetCapturedStdout();
    // The 1 comes from RunFailed, not from the failed delivery: the run driver test with an
    // endpoint answering 500 still exits with 0.
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(fallback(), "{\"header\":1}\n" + out) << c.name;
    EXPECT_THAT(out, HasSubstr(R"("type":"RunFailed")")) << c.name;
    EXPECT_THAT(out, Not(HasSubstr("NodeProgress"))) << c.name;
    if (endpoint) {
      auto requests = endpoint->requests();
      // One request for the header and one for the run's final batch; a retry of either would
      // raise the count.
      ASSERT_EQ(requests.size(), 2u) << c.name;
      EXPECT_FALSE(requests[0].has_authorization) << c.name;
    }
  }
}

TEST_F(MonitorPushing, WithoutUrlOnlyStdoutSeesTheLines) {
  EventBus bus;
  fill_run(bus, RunCompleted{"r1", RunStats{}, 0});
  // With neither client nor URL the header is dropped without creating a fallback file, though the
  // delivery has nowhere to go.
  push_monitor_batch("header\n", nullptr, std::nullopt, std::nullopt);
  testing::internal::CaptureStdout();
  int code = run_monitor_pusher(bus, PusherSettings{nullptr, std::nullopt, std::nullopt, "diagnostico", {}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);  // nothing filtered under diagnostico
  EXPECT_FALSE(fallback_exists());
}

// Both final events are waiting when the pass starts. Stopping at the first would give 0 for
// RunCompleted; the expected 1 shows that RunFailed, queued after it, replaces that result.
TEST(MonitorPusherPass, TheLaterFinalEventOfAPassDecidesAndLaterEventsAreNotPushed) {
  EventBus bus;
  bus.push(RunCompleted{"r", RunStats{}, 0});
  bus.push(RunFailed{"r", "late", 0});
  MonitorPusher pusher(bus, PusherSettings{nullptr, std::nullopt, std::nullopt, "normale", {}});
  testing::internal::CaptureStdout();
  auto code = pusher.run_pass();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);

  // A pass that meets no final event returns no code, which tells an unfinished run from one that
  // ended with 0 or 1.
  EventBus quiet;
  MonitorPusher waiting(quiet, PusherSettings{nullptr, std::nullopt, std::nullopt, "normale", {}});
  EXPECT_EQ(waiting.run_pass(), std::nullopt);
}

Json event_object(const char* type, Json payload = Json::object()) {
  Json e = Json::object();
  e["type"] = type;
  e["payload"] = std::move(payload);
  return e;
}

Json node_log(const char* level, const char* target) {
  Json p = Json::object();
  p["level"] = level;
  p["target"] = target;
  return event_object("NodeLog", p);
}

// "diagnostico" passes everything listed. The other levels drop memory samples and logs whose
// target contains "window" in lower case, even errors; "essenziale" also drops progress and logs
// that are neither warn nor error, so a log without payload fails there. An event without type
// passes at each level, and an unrecognised name, such as "Essenziale", filters like "normale".
TEST(MonitorLevel, FilterTable) {
  const Json memory = event_object("MemorySample");
  const Json progress = event_object("NodeProgress");
  const Json info = node_log("info", "panel");
  const Json warn = node_log("warn", "panel");
  const Json error = node_log("error", "panel");
  // The letters of "window" start at the third character of "rowindows", so the match is on a
  // substring, not on whole words.
  const Json in_word = node_log("error", "rowindows");
  const Json at_start = node_log("error", "window_fn");
  const Json capital = node_log("info", "WINDOW");
  const Json completed = event_object("RunCompleted");
  const Json no_type = Json::object();
  Json payloadless = Json::object();
  payloadless["type"] = "NodeLog";

  struct Case {
    const Json& event;
    const char* name;
    bool diagnostico, essenziale, normale, studio, other_case;
  } cases[] = {
      {memory, "memory sample", true, false, false, false, false},
      {progress, "progress", true, false, true, true, true},
      {info, "log info", true, false, true, true, true},
      {warn, "log warn", true, true, true, true, true},
      {error, "log error", true, true, true, true, true},
      {in_word, "target with window inside", true, false, false, false, false},
      {at_start, "target starting with window", true, false, false, false, false},
      {capital, "target WINDOW", true, false, true, true, true},
      {completed, "run completed", true, true, true, true, true},
      {no_type, "no type", true, true, true, true, true},
      {payloadless, "log without payload", true, false, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MonitorLevelFilter("diagnostico").passes(c.event), c.diagnostico) << c.name;
    EXPECT_EQ(MonitorLevelFilter("essenziale").passes(c.event), c.essenziale) << c.name;
    EXPECT_EQ(MonitorLevelFilter("normale").passes(c.event), c.normale) << c.name;
    EXPECT_EQ(MonitorLevelFilter("studio").passes(c.event), c.studio) << c.name;
    EXPECT_EQ(MonitorLevelFilter("Essenziale").passes(c.event), c.other_case) << c.name;
  }
}

// The two overloads of passes() must agree, or an event would be kept or dropped depending on its
// form. FilterTable fixes the answers for JSON; here each typed event is compared with its own
// conversion.
TEST(MonitorLevel, TypedEventsPassAsTheirJsonDoes) {
  const MonitorEvent events[] = {
      MemorySample{"r", 1, 2, std::nullopt},
      NodeProgress{"r", "l", "n", 1, 1, 0, 2.0},
      NodeLog{"r", "l", "n", "N", "info", 0, "m", "panel"},
      NodeLog{"r", "l", "n", "N", "warn", 0, "m", "panel"},
      NodeLog{"r", "l", "n", "N", "error", 0, "m", "side-window"},
      NodeLog{"r", "l", "n", "N", "info", 0, "m", "WINDOW"},
      NodeLog{"r", "l", "n", "N", "", 0, "m", ""},
      NodeFailed{"r", "l", "n", "boom"},
      RunCompleted{"r", RunStats{}, 0},
  };
  for (const MonitorEvent& e : events) {
    const Json object = event_to_json(e);
    for (const char* level : {"diagnostico", "essenziale", "normale", "studio", "Essenziale", ""})
      EXPECT_EQ(MonitorLevelFilter(level).passes(e), MonitorLevelFilter(level).passes(object)) << level << " " << object;
  }
}

TEST(EnrichRunStarted, AddsPresentValuesInOrderAndReplacesInPlace) {
  RunStartedEnrichment all{"P", "S", "Studio", "abc", "v2", "host1", "studio", "art"};
  Json full = event_to_json(RunStarted{"r", 1, 2});
  enrich_run_started(full, all);
  EXPECT_EQ(json::to_compact(full["payload"]),
            R"({"run_id":"r","lane_count":1,"started_at":2,"plan_name":"P","studio_id":"S",)"
            R"("studio_label":"Studio","plan_hash":"abc","plan_version":"v2","runner_host":"host1",)"
            R"("log_level":"studio","artifact_id":"art"})");

  RunStartedEnrichment minimal;
  minimal.log_level = "normale";
  minimal.artifact_id = "plan";
  // The old artifact_id keeps its first place and takes the new value, while log_level is
  // appended. Comparing compact text rather than objects makes the key order count.
  Json clash = event_object("RunStarted", Json::parse(R"({"artifact_id":"old","run_id":"r"})"));
  enrich_run_started(clash, minimal);
  EXPECT_EQ(json::to_compact(clash["payload"]), R"({"artifact_id":"plan","run_id":"r","log_level":"normale"})");

  Json other = event_to_json(RunFailed{"r", "e", 1});
  Json before = other;
  enrich_run_started(other, all);
  EXPECT_EQ(other, before);
}

// Credentials are looked for before the path starts, so the @ in /a@b stays; the query is cut even
// when it follows the host without a slash.
TEST(MonitorClientText, DisplayableUrlDropsCredentialsAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://mon.example/ingest", "https://mon.example/ingest"},
      {"https://user:pw@mon.example:8443/in?key=secret#frag", "https://mon.example:8443/in"},
      {"http://mon.example/a@b", "http://mon.example/a@b"},
      {"https://mon.example?token=x", "https://mon.example"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(displayable_url(url), shown) << url;
}

// Blank covers the ideographic space too, and gives the same result as an unset variable. The
// check does not trim: " tok-123 " comes back with both its spaces.
TEST(MonitorClientText, TokenMustNotBeBlank) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"\xe3\x80\x80\t", std::nullopt},  // ideographic space
      {" tok-123 ", " tok-123 "},
  };
  for (const auto& [value, expected] : cases) {
    test::ScopedEnv token("MONITOR_TOKEN", value);
    EXPECT_EQ(read_monitor_token(), expected) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmora::monitor
