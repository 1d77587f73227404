// The ssh_exec node in lane sessions against the real sshd: result fields, output modes,
// quoting of row values on the remote shell, per-row runs and their failures, settings from
// the resource or the props.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "connectors/remote_servers.h"
#include "engine/engine_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::StartsWith;

// Each test runs ssh_exec as node "s" against a real SSH server, with its output going to the
// collector "c" and, when rows are given, a source "src" feeding its input. SetUp must succeed
// first: it reads the server's address and login from the environment and points HOME at a
// temporary directory whose known_hosts holds the server's key. props() merges the login with the
// settings of a test, and run_ssh() builds and runs the lane. Tests then read rows with out() and
// messages with logs(), clearing the sink between runs whose rows they count.
class SshExecNode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = connectors::test::remote_servers_from_env();
    // GTEST_FAIL returns from SetUp, so the empty result is never dereferenced, and gtest then
    // skips the test body.
    if (!found) GTEST_FAIL() << "the SSH test peer is not running: source scripts/test-services.sh start";
    servers_ = *found;
    home_env_ = std::make_unique<velmora::test::ScopedEnv>("HOME", home_.str());
    std::filesystem::create_directories(home_.path() / ".ssh");
    // The stream is a temporary that closes at the end of this statement, so the line is on disk
    // before a session starts.
    std::ofstream(home_.path() / ".ssh" / "known_hosts") << servers_.known_hosts_line << "\n";
  }
  Json connection() const {
    return Json{{"host", servers_.host}, {"port", servers_.sftp_port}, {"user", servers_.user}, {"password", servers_.password}};
  }
  // Null rows leave the input unconnected, and a null resource is left out of the spec, so the
  // node then has only its props to read from.
  Result<SessionNodeStats> run_ssh(Json props, Json rows = nullptr, Json resource = nullptr) {
    Json spec{{"props", std::move(props)}};
    if (!resource.is_null()) spec["resource"] = std::move(resource);
    std::vector<plan::NodePlan> nodes{node("s", "ssh_exec", Json::object(), std::move(spec)), node("c", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("s", "output", "c", "input")};
    if (!rows.is_null()) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src", "output", "s", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // Keys in extra win over the login values of the same name.
  Json props(Json extra) const {
    Json p = connection();
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("s"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }
  std::vector<plan::Row> out() { return sink().rows_of("c"); }

  connectors::test::RemoteServers servers_;
  velmora::test::TempDir home_;
  // Declared after home_, so it is destroyed before the directory that HOME points to.
  std::unique_ptr<velmora::test::ScopedEnv> home_env_;
};

TEST_F(SshExecNode, LinesRowsCarryTheRunAndKeepEmptyLines) {
  ASSERT_TRUE(run_ssh(props({{"command", "printf 'a\\nb\\n'; echo e >&2"}}), Json::array({{{"line", "old"}, {"k", 1}}})));
  auto rows = out();
  // The output is split at each newline and the empty part after the last one is kept: "a", "b",
  // "" from stdout, then "e", "" from stderr.
  ASSERT_EQ(rows.size(), 5u);
  // The input row's fields come first. Its "line" keeps that place but loses the value "old" to
  // the output line, while "k" passes through unchanged.
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"line", "k", "ssh_host", "ssh_user", "ssh_command", "ssh_exit_code",
                                                       "ssh_duration_ms", "line_number", "stream"}));
  EXPECT_EQ(text_field(rows[0], "line"), "a");
  EXPECT_EQ(text_field(rows[2], "line"), "");
  EXPECT_EQ(int_field(rows[2], "line_number"), 3);
  EXPECT_EQ(text_field(rows[3], "stream"), "stderr");
  EXPECT_EQ(int_field(rows[4], "line_number"), 2);
  EXPECT_EQ(text_field(rows[0], "ssh_host"), servers_.host);
  EXPECT_EQ(logs("info"), (std::vector<std::string>{fmt::format("SSH [{}@{}:{}]: printf 'a\\nb\\n'; echo e >&2",
                                                                servers_.user, servers_.host, servers_.sftp_port)}));
  ASSERT_EQ(logs("ok").size(), 1u);
  EXPECT_THAT(logs("ok")[0], StartsWith("SSH: exit 0 | "));
}

TEST_F(SshExecNode, RowValuesReachTheRemoteShellAsOneArgument) {
  // Quotes, a semicolon, both forms of command substitution, a backslash and a variable: each
  // would change the output if the remote shell interpreted it.
  const std::string hostile = "it's; echo INJECTED $(id) `id` \"q\" \\ $HOME";
  // The value is used both bare and inside double quotes. printf repeats its format for each
  // argument, so a value split at its spaces would print more than two bracket pairs.
  ASSERT_TRUE(run_ssh(props({{"command", "printf '[%s]' $v \"${v}\""}, {"outputMode", "summary"}}),
                      Json::array({{{"v", hostile}}})));
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(text_field(out()[0], "stdout"), "[" + hostile + "][" + hostile + "]");
  EXPECT_EQ(int_field(out()[0], "stdout_lines"), 1);
  EXPECT_EQ(text_field(out()[0], "ok"), "true");
}

TEST_F(SshExecNode, PerRowFailuresAreSkippedOrStopTheNode) {
  Json rows = Json::array({{{"n", 0}}, {{"n", 4}}, {{"n", 0}}});
  ASSERT_TRUE(run_ssh(props({{"command", "echo $n; exit $n"}, {"runPerRow", "true"}, {"onError", "skip"}}), rows));
  // The run that exits with 4 still delivers its three rows: "skip" lets the node go on to the
  // next row and does not drop the output.
  EXPECT_EQ(out().size(), 9u);  // each run: its line, the empty last line, one empty stderr line
  EXPECT_EQ(logs("warn").size(), 1u);

  sink().clear();
  // Without onError the node stops at the second row, and the error carries what that run printed,
  // "4" and a newline.
  auto stopped = run_ssh(props({{"command", "echo $n; exit $n"}, {"runPerRow", "true"}}), rows);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), fmt::format("Node s failed: ssh_exec s: exit code 4 on {}\n4\n", servers_.host));

  sink().clear();
  Json bad = props({{"command", "true"}, {"runPerRow", "true"}, {"onError", "skip"}});
  // The node takes a numeric address here, not a name, so this fails before anything is sent.
  bad["host"] = "localhost";
  auto skipped = run_ssh(bad, rows);
  ASSERT_TRUE(skipped);
  // Each row makes its own connection attempt, so three rows log three errors while the session
  // still succeeds.
  EXPECT_EQ(logs("error").size(), 3u);
  EXPECT_EQ(logs("error")[0], "SSH: connection failed — SSH: invalid address — invalid socket address syntax");
  EXPECT_EQ(skipped->at("s").rows_in, 3u);
}

TEST_F(SshExecNode, JsonModesAndSettingsFromTheResource) {
  Json resource = connection();
  // For example, 2222 + 65536 = 67758, whose low 16 bits are 2222 again.
  resource["port"] = servers_.sftp_port + 65536;  // only the low 16 bits count here
  ASSERT_TRUE(run_ssh({{"command", "echo '[{\"a\":1},{\"a\":2}]'"}, {"outputMode", "json"}}, nullptr, resource));
  // A JSON array becomes one row per element.
  ASSERT_EQ(out().size(), 2u);
  EXPECT_EQ(int_field(out()[1], "a"), 2);

  sink().clear();
  ASSERT_TRUE(run_ssh(props({{"command", "printf '{\"k\":1}\\nword\\n'"}, {"outputMode", "jsonl"}})));
  // The first line is an object and gives its fields. "word" is not JSON and falls back to a
  // "line" field, as does the empty part after the last newline.
  ASSERT_EQ(out().size(), 3u);
  EXPECT_EQ(int_field(out()[0], "k"), 1);
  EXPECT_EQ(text_field(out()[1], "line"), "word");
  EXPECT_EQ(text_field(out()[2], "line"), "");

  struct Case {
    Json props;
    std::string error;
  } cases[] = {
      {Json{{"host", "127.0.0.1"}, {"user", "u"}}, "ssh_exec s: command not configured"},
      {Json{{"command", "x"}, {"user", "u"}}, "ssh_exec s: host not configured"},
      {Json{{"command", "x"}, {"host", "127.0.0.1"}}, "ssh_exec s: user not configured"},
  };
  // Each case leaves out exactly one required setting and expects the error to name it.
  for (const Case& c : cases) {
    auto r = run_ssh(c.props);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Node s failed: " + c.error);
  }
}

// A terminated run closes the connection of the command it waits for at once.
TEST_F(SshExecNode, TerminationEndsTheRunningCommand) {
  // The delay gives the session time to connect and start the command before the cancel.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    token_.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run_ssh(props({{"command", "sleep 60"}, {"timeoutSec", 0}}));
  stopper.join();
  EXPECT_TRUE(r);
  // The remote sleep lasts 60 s, so ending within 15 s shows that the cancel ended the wait. The
  // run counts as a success and delivers no rows.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(out().empty());
}

}  // namespace
}  // namespace velmora::engine::test
