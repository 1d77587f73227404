// The completion actions of sink_file when things go wrong: a post-write command that cannot
// run, a run cancelled while its command or its webhook is still going, and a webhook listener
// that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "connectors/shell_command.h"
#include "engine/engine_fixture.h"
#include "nodes/sink_file/sink_file_completion.h"
#include "support/eventually.h"
#include "support/loopback_peers.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using velmora::test::eventually;

// Alive unless gone or a zombie: a container's first process may never reap the orphans.
bool process_running(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

class SinkFileCompletion : public EngineTest {
 protected:
  plan::LanePlan sink_lane(Json props, Json config = Json::object()) {
    props["path"] = dir.str() + "/out.csv";
    return lane("L",
                {node("src", "test_rows", {{"rows", Json::array({{{"v", 1}}})}}),
                 node("s", "sink_file", std::move(config), Json{{"props", std::move(props)}}), node("c", "test_collector")},
                {edge("src", "output", "s", "input"), edge("s", "output", "c", "input")});
  }
  runtime::JoinHandle<Result<SessionNodeStats>> start(plan::LanePlan l) {
    return runtime::spawn_on<Result<SessionNodeStats>>(rt_.executor(),
                                                       run_lane_session(run_id_, std::move(l), LaneBridgeEnds{}, token_));
  }
  // Waits for the run's end; a run still going after 10 s has not been stopped.
  Result<SessionNodeStats> wait_briefly(runtime::JoinHandle<Result<SessionNodeStats>>& handle) {
    if (!eventually([&] { return handle.is_finished(); }, std::chrono::seconds(10))) fail_hung_test(std::chrono::seconds(10));
    runtime::TaskResult<Result<SessionNodeStats>> r = handle.wait();
    if (r.is_panic()) std::rethrow_exception(r.fault());
    return std::move(r).value();
  }
  std::string read_text(const std::string& name) {
    std::ifstream in(dir.path() / name);
    std::string text;
    std::getline(in, text);
    return text;
  }
  velmora::test::TempDir dir;
};

TEST_F(SinkFileCompletion, ACommandThatCannotRunFailsTheNodeWithTheShellsText) {
  const std::string not_executable = dir.write("not executable.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string command;
    std::string failure;
  };
  const Case cases[] = {
      {"/nonexistent/tool ${file}", "post-write command failed (exit code: 127): /bin/sh: 1: /nonexistent/tool: not found"},
      {connectors::shell_single_quote(not_executable) + " ${file}",
       fmt::format("post-write command failed (exit code: 126): /bin/sh: 1: {}: Permission denied", not_executable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    sink().clear();
    auto r = run_bounded(rt_, run_lane_session(run_id_, sink_lane({{"postCommand", c.command}}), LaneBridgeEnds{}, token_));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with("sink_file s: " + c.failure)) << r.error();
    // The file itself is complete; only the signal rows are withheld.
    EXPECT_EQ(dir.read("out.csv"), "v\n1\n");
    EXPECT_TRUE(sink().rows_of("c").empty());
  }
}

TEST_F(SinkFileCompletion, CancellingTheRunKillsTheCommandAndWhatItStarted) {
  const std::string command = fmt::format("sleep 300 & echo $! > '{0}/child.pid'; echo $$ > '{0}/shell.pid'; wait",
                                          dir.str());
  auto handle = start(sink_lane({{"postCommand", command}}));
  ASSERT_TRUE(eventually([&] { return !read_text("shell.pid").empty() && !read_text("child.pid").empty(); }));
  const pid_t shell = std::stoi(read_text("shell.pid"));
  const pid_t child = std::stoi(read_text("child.pid"));
  token_.cancel();
  auto r = wait_briefly(handle);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().ends_with("sink_file s: post-write command stopped: the run was terminated")) << r.error();
  EXPECT_TRUE(eventually([&] { return !process_running(shell) && !process_running(child); }, std::chrono::seconds(10)));
  if (process_running(child)) ::kill(child, SIGKILL);
  if (process_running(shell)) ::kill(shell, SIGKILL);
}

TEST_F(SinkFileCompletion, AWebhookListenerThatNeverAnswersTimesOutWithAWarning) {
  httplib::Server server;
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  server.Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 200;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  NodeContext ctx;
  ctx.source.run_id = run_id_;
  ctx.source.node_id = "s";
  ctx.source.label = "s";
  nodes::sink_file::CompletionSummary summary{1, "2026-12-15T04:00:00+00:00", {}};
  run_bounded(rt_, nodes::sink_file::send_completion_webhook(fmt::format("http://127.0.0.1:{}/hook", port), summary, &ctx,
                                                             std::chrono::milliseconds(1500)));
  release = true;
  server.stop();
  t.join();
  // The request reached the listener (the time-out leaves a sanitized server time to take it)
  // and was not sent again.
  EXPECT_EQ(requests.load(), 1);
  std::vector<std::string> warnings;
  for (const auto& log : events_of_kind<monitor::NodeLog>())
    if (log.level == "warn") warnings.push_back(log.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("completion webhook not sent: ") && warnings[0].find("timed out") != std::string::npos)
      << warnings[0];
}

TEST_F(SinkFileCompletion, AWebhookLeftByItsNodeIsDropped) {
  // The node's time limit ends its wait on the webhook. The listener takes the request and
  // never answers; it sees the client close once the request is dropped, long before the
  // 30 s time-out.
  velmora::test::SilentPeer peer;
  auto handle = start(sink_lane({{"webhookUrl", fmt::format("http://127.0.0.1:{}/hook", peer.port())}},
                                advanced({{"maxRunSec", "1"}})));
  ASSERT_TRUE(eventually([&] { return peer.got_request.load(); }));
  EXPECT_FALSE(wait_briefly(handle).ok());
  EXPECT_TRUE(eventually([&] { return peer.client_closed.load(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmora::engine::test
