// The runner end to end: admitted artifact, run driver, engine, journal and monitor.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/runner_fixture.h"
#include "base/json.h"
#include "support/eventually.h"
#include "support/monitor_endpoint.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::HasSubstr;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The kinds of the events in monitor or journal lines, in order.
std::vector<std::string> event_kinds(const std::vector<std::string>& lines) {
  std::vector<std::string> kinds;
  for (const std::string& line : lines) {
    Json object = json::parse(line).value();
    if (!object.contains("event")) continue;
    kinds.push_back(object["event"]["type"].get<std::string>());
  }
  return kinds;
}

// Waits (bounded) until the process catches SIGINT, so a signal sent afterwards reaches the
// runner's handler instead of killing it.
bool wait_until_sigint_is_caught(pid_t pid) {
  return velmora::test::eventually([pid] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1)))) return true;
    }
    return false;
  });
}

class RunDriver : public RunnerTest {
 protected:
  // One lane; a node without input completes at once, an unknown kind fails the run.
  static Json plan_with(std::string_view node_type, bool with_bridges = true) {
    Json plan = json::parse(R"({"run_id": "nightly", "lanes": [{"lane_id": "l1", "label": "L1", "nodes": [], "edges": [], "variables": {}}]})").value();
    plan["lanes"][0]["nodes"].push_back({{"node_id", "n1"}, {"node_type", node_type}, {"label", "N1"}, {"config", Json::object()}});
    if (with_bridges) plan["bridges"] = Json::array();
    return plan;
  }
  ProcessResult run_plan(const Json& plan, std::map<std::string, std::string> env = {},
                         std::function<void(pid_t, const ProcessResult&)> on_output = {}) {
    authorise(key, "ops");
    std::string artifact = write_artifact(make_signed_artifact(key, plan, sample_manifest()));
    env.emplace("VELMORA_RUNS_DIR", dir.str() + "/runs");
    env.emplace("VELMORA_RUN_ID", "r-1");
    env.emplace("HOME", home());
    return run_runner({{artifact}, std::move(env), "", dir.str(), std::move(on_output)});
  }
  // Sends SIGINT once the standard error holds each marker in turn.
  static std::function<void(pid_t, const ProcessResult&)> interrupt_after(std::vector<std::string> markers) {
    auto next = std::make_shared<std::size_t>(0);
    return [markers, next](pid_t pid, const ProcessResult& so_far) {
      if (*next >= markers.size() || so_far.err.find(markers[*next]) == std::string::npos) return;
      ++*next;
      if (wait_until_sigint_is_caught(pid)) kill(pid, SIGINT);
    };
  }
  std::vector<std::string> journal() const { return lines_of(dir.read("runs/r-1.ndjson")); }
};

TEST_F(RunDriver, ACompletedRunExitsZeroWithTheHeaderFirstAndAFullJournal) {
  ProcessResult r = run_plan(plan_with("log"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  Json header = json::parse(out[0]).value();
  EXPECT_FALSE(header.contains("event")) << out[0];  // the log header, not a monitor line
  std::vector<std::string> monitor_lines(out.begin() + 1, out.end());
  std::vector<std::string> kinds = event_kinds(monitor_lines);
  EXPECT_EQ(kinds.front(), "RunStarted");
  EXPECT_EQ(kinds.back(), "RunCompleted");
  Json started = json::parse(monitor_lines.front()).value()["event"]["payload"];
  EXPECT_EQ(started["run_id"], "r-1");
  EXPECT_EQ(started["plan_name"], "Nightly");

  std::vector<std::string> journal_kinds = event_kinds(journal());
  ASSERT_FALSE(journal_kinds.empty());
  EXPECT_EQ(journal_kinds.front(), "RunStarted");
  EXPECT_EQ(journal_kinds.back(), "RunCompleted");  // the process waited for the journal to close
  EXPECT_EQ(fs::status(dir.path() / "runs" / "r-1.ndjson").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Operators' log filters read the line that announces each node of a lane: its text is fixed.
TEST_F(RunDriver, EachNodeIsAnnouncedByItsSpawnLine) {
  Json plan = plan_with("log");
  plan["lanes"][0]["nodes"].push_back({{"node_id", "n2"}, {"node_type", "log"}, {"label", "N2"}, {"config", Json::object()}});
  plan["lanes"][0]["edges"] = Json::array(
      {{{"edge_id", "a"}, {"source_node", "n1"}, {"source_handle", "output"}, {"target_node", "n2"}, {"target_handle", "input"}}});
  // The lines are written as the nodes start, whatever becomes of them (n2 fails: it has no
  // settings to log its input with).
  ProcessResult r = run_plan(plan);
  std::vector<std::string> err = lines_of(r.err);
  EXPECT_THAT(err, testing::Contains("[executor] spawn node=n1 type=log inputs=[] outputs=[\"output\"]")) << r.err;
  EXPECT_THAT(err, testing::Contains("[executor] spawn node=n2 type=log inputs=[\"input\"] outputs=[]")) << r.err;
}

TEST_F(RunDriver, AFailingRunExitsOneAfterItsRunFailedLine) {
  ProcessResult r = run_plan(plan_with("no_such_kind"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<std::string> kinds = event_kinds(lines_of(r.out));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "RunFailed");
  EXPECT_THAT(r.out, HasSubstr("Unsupported node type: no_such_kind"));
  EXPECT_EQ(event_kinds(journal()).back(), "RunFailed");
}

TEST_F(RunDriver, APlanWithoutBridgesDoesNotStart) {
  ProcessResult r = run_plan(plan_with("log", false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("\nrun start failed: Invalid plan: "));
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;  // the header only
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "r-1.ndjson"));
}

TEST_F(RunDriver, TheMonitorReceivesTheHeaderThenTheEventsWithTheToken) {
  MonitorEndpoint endpoint(200);
  ProcessResult r = run_plan(plan_with("log"), {{"MONITOR_URL", endpoint.url()}, {"MONITOR_TOKEN", "t0ken"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto requests = endpoint.requests();
  ASSERT_GE(requests.size(), 2u);
  std::string received;
  for (const auto& request : requests) {
    EXPECT_EQ(request.content_type, "application/x-ndjson");
    EXPECT_EQ(request.authorization, "Bearer t0ken");
    received += request.body;
  }
  EXPECT_EQ(received, r.out);  // every line written to standard output reached the monitor, in order
  EXPECT_FALSE(fs::exists(dir.path() / "velmora-monitor-fallback.ndjson"));
}

TEST_F(RunDriver, BatchesTheMonitorRefusesGoToTheFallbackFile) {
  MonitorEndpoint endpoint(500);
  ProcessResult r = run_plan(plan_with("log"), {{"MONITOR_URL", endpoint.url()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dir.read("velmora-monitor-fallback.ndjson"), r.out);
}

TEST_F(RunDriver, OneCtrlCStopsListeningNodesAndTheRunFinishes) {
  // A stop node without input waits for the run's termination.
  ProcessResult r = run_plan(plan_with("stop"), {}, interrupt_after({"spawn node=n1"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("termination requested"));
  EXPECT_EQ(event_kinds(journal()).back(), "RunCompleted");
}

TEST_F(RunDriver, OneCtrlCEndsALoopingScript) {
  // Three nested loops of a million passes never return to the scheduler by themselves.
  Json loop = Json::array({"Repeat", Json::array({"Literal", 1000000}), nullptr, Json::array()});
  for (int depth = 0; depth < 2; ++depth) loop = Json::array({"Repeat", Json::array({"Literal", 1000000}), nullptr, Json::array({loop})});
  Json plan = plan_with("script");
  plan["lanes"][0]["nodes"][0]["spec"] = Json{{"props", {{"body", Json::array({loop})}, {"sourceMode", "genera"}}}};
  ProcessResult r = run_plan(plan, {}, interrupt_after({"spawn node=n1"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("script n1: stopped by a termination request"));
  EXPECT_EQ(event_kinds(journal()).back(), "RunFailed");
}

TEST_F(RunDriver, AMemberRepeatedInADeclaredFieldFailsTheNode) {
  std::string data = dir.write("in.csv", "a\n1\n");
  Json plan = plan_with("source_file");
  plan["lanes"][0]["nodes"][0]["spec"] =
      Json{{"props", {{"path", data}, {"fields", Json::array({{{"name", "a"}, {"type", "string"}}})}}}};
  authorise(key, "ops");
  // The text repeats `name`; the document (and so the signed plan hash) keeps its last value.
  std::string text = json::to_indented(make_signed_artifact(key, plan, sample_manifest()));
  const std::string member = "\"name\": \"a\"";
  ASSERT_NE(text.find(member), std::string::npos);
  text.replace(text.find(member), member.size(), "\"name\": \"b\", " + member);
  std::string artifact = dir.write("dup.velart", text);
  ProcessResult r = run_runner({{artifact},
                                {{"VELMORA_RUNS_DIR", dir.str() + "/runs"}, {"VELMORA_RUN_ID", "r-1"}, {"HOME", home()}},
                                "",
                                dir.str(),
                                {}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("source_file n1: invalid fields schema: duplicate field `name`"));

  // Without the repeat the same plan runs.
  ProcessResult plain = run_plan(plan);
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
}

TEST_F(RunDriver, ASecondCtrlCEndsTheProcessWith130) {
  // Two log nodes feeding each other never end by themselves.
  Json plan = plan_with("log");
  plan["lanes"][0]["nodes"].push_back({{"node_id", "n2"}, {"node_type", "log"}, {"label", "N2"}, {"config", Json::object()}});
  // With their settings envelopes, so that neither fails at once and ends the cycle.
  for (Json& node : plan["lanes"][0]["nodes"]) node["spec"] = Json{{"props", Json::object()}};
  plan["lanes"][0]["edges"] = Json::array({
      {{"edge_id", "a"}, {"source_node", "n1"}, {"source_handle", "output"}, {"target_node", "n2"}, {"target_handle", "input"}},
      {{"edge_id", "b"}, {"source_node", "n2"}, {"source_handle", "output"}, {"target_node", "n1"}, {"target_handle", "input"}},
  });
  ProcessResult r = run_plan(plan, {}, interrupt_after({"spawn node=n2", "termination requested"}));
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_THAT(r.err, HasSubstr("\nsecond termination request: exiting now\n"));
}

}  // namespace
}  // namespace velmora::test
