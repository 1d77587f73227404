// The runner on a plan that lists a remote tree over FTPS, against the test peers (the FTPS
// server requires every data connection to resume the control connection's TLS session).
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "cli/runner_fixture.h"
#include "connectors/remote_servers.h"

namespace velmora::test {
namespace {

// The suite is named after what it tests; the fixture is shared.
using RemoteRuns = RunnerTest;

// The SigIgn mask of a running process, when it can still be read.
std::optional<unsigned long long> ignored_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 7 characters of "SigIgn:" and reads the rest as a hexadecimal number; stoull
    // passes over the tab in between.
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

TEST_F(RemoteRuns, AnFtpsTreeIsListedWholeAndTheRunnerIgnoresBrokenPipes) {
  auto servers = connectors::test::remote_servers_from_env();
  ASSERT_TRUE(servers.has_value()) << "the FTP/SFTP test peers are not running: source scripts/test-services.sh start";
  // A random folder name keeps test runs that share the same server root out of each other's
  // files.
  std::random_device rd;
  const std::string folder = servers->root + "/run" + std::to_string(rd()) + std::to_string(rd());
  namespace fs = std::filesystem;
  fs::create_directories(folder + "/in/sub/deeper");
  std::ofstream(folder + "/in/a.csv") << "a";
  std::ofstream(folder + "/in/sub/c.csv") << "c";
  std::ofstream(folder + "/in/sub/deeper/d.csv") << "d";
  // The tree was created by the user running the test, so it is handed to the account the server
  // logs in with. The iterator visits what is inside the folder but not the folder itself, which
  // needs its own call.
  if (passwd* pw = ::getpwnam(servers->user.c_str())) {
    for (auto& e : fs::recursive_directory_iterator(folder)) (void)::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)::chown(folder.c_str(), pw->pw_uid, pw->pw_gid);
  }

  json::Json source{{"node_id", "src"}, {"node_type", "source_ftp"}, {"label", "Fetch"}, {"config", json::Json::object()}};
  source["spec"] = {{"props", {{"remotePath", folder + "/in"}, {"recursive", true}, {"outputMode", "list_files"}}},
                    {"resource",
                     {{"protocol", "ftps"},
                      {"host", "localhost"},
                      {"port", servers->ftp_port},
                      {"user", servers->user},
                      {"password", servers->password}}}};
  json::Json plan = json::parse(R"({"run_id": "ftps", "lanes": [{"lane_id": "main", "label": "List", "variables": {},
      "nodes": [{"node_id": "show", "node_type": "log", "label": "Show", "config": {}, "spec": {}}],
      "edges": [{"edge_id": "e1", "source_node": "src", "source_handle": "output", "target_node": "show",
                 "target_handle": "input"}]}], "bridges": []})").value();
  // The source node goes in ahead of "show". The edge in the plan text already refers to it by its
  // id, "src".
  plan["lanes"][0]["nodes"].insert(plan["lanes"][0]["nodes"].begin(), source);
  authorise(key, "");
  const std::string artifact = write_artifact(make_signed_artifact(key, plan, sample_manifest()));

  std::optional<unsigned long long> ignored;
  RunOptions options;
  options.args = {artifact};
  // Points the TLS library at the test authority, so that the certificate of the local server can
  // be verified.
  options.env = {{"HOME", home()}, {"SSL_CERT_FILE", servers->ca_file}};
  options.cwd = dir.str();
  // The mask can only be read while the runner is alive, so it is taken when output arrives. The
  // first successful reading is kept.
  options.on_output = [&](pid_t pid, const ProcessResult&) {
    if (!ignored) ignored = ignored_signals(pid);
  };
  ProcessResult r = run_runner(options);
  std::error_code ec;
  // Cleaning up before the checks leaves no folder behind when one fails. The error_code form
  // keeps a failed removal from throwing.
  fs::remove_all(folder, ec);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The file two levels below the listed folder shows that the listing went all the way down.
  EXPECT_NE(r.out.find(folder + "/in/sub/deeper/d.csv"), std::string::npos) << r.out;
  ASSERT_TRUE(ignored.has_value()) << "the runner's signal dispositions could not be read";
  // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so the bit tested is 12, or 0x1000.
  EXPECT_NE(*ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is not ignored";
}

}  // namespace
}  // namespace velmora::test
