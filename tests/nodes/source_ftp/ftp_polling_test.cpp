// FTP polling of a listening lane: the change check's rule for when a remote file is ready,
// the poll interval, set-up failures, failing checks, and whole sessions against the FTP
// test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nodes/source_ftp/ftp_polling.h"
#include "engine/lane_task.h"
#include "nodes/source_ftp/pending_ftp_groups.h"
#include "runtime/task.h"
#include "engine/engine_fixture.h"
#include "nodes/source_ftp/ftp_fetch_state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::source_ftp;

using connectors::RemoteFileEntry;
using json::Json;

RemoteFileEntry file(std::string name, std::uint64_t size, std::optional<std::string> modified = "20261214100000") {
  return RemoteFileEntry{name, "/in/" + name, std::move(modified), size, false};
}

std::vector<std::string> names(const std::vector<RemoteFileEntry>& group) {
  std::vector<std::string> out;
  for (const auto& e : group) out.push_back(e.name);
  return out;
}

TEST(FtpChangeCheck, AFileIsReadyOnlyAfterTwoChecksSeeItUnchanged) {
  FtpChangeSnapshot snapshot;
  const std::unordered_set<std::string> none;
  // First sight: remembered, not read.
  EXPECT_TRUE(select_stable_files(snapshot, {file("a.csv", 10), file("b.csv", 5)}, none, "name_asc", 0).empty());
  // a grew in between: it waits one more check; b is ready.
  EXPECT_EQ(names(select_stable_files(snapshot, {file("a.csv", 12), file("b.csv", 5)}, none, "name_asc", 0)),
            std::vector<std::string>{"b.csv"});
  // Until fetched, a ready file comes with every check.
  EXPECT_EQ(names(select_stable_files(snapshot, {file("a.csv", 12), file("b.csv", 5)}, none, "name_asc", 0)),
            (std::vector<std::string>{"a.csv", "b.csv"}));
  // A changed modification time counts as a change, and an absent one differs from a present one.
  EXPECT_EQ(names(select_stable_files(snapshot, {file("a.csv", 12, "20261214110000"), file("b.csv", 5, std::nullopt)},
                                      none, "name_asc", 0)),
            std::vector<std::string>{});
  EXPECT_EQ(names(select_stable_files(snapshot, {file("a.csv", 12, "20261214110000"), file("b.csv", 5, std::nullopt)},
                                      none, "name_asc", 0)),
            (std::vector<std::string>{"a.csv", "b.csv"}));
}

TEST(FtpChangeCheck, FetchedFilesAndVanishedFilesAreForgotten) {
  FtpChangeSnapshot snapshot;
  const std::unordered_set<std::string> none;
  RemoteFileEntry dir{"sub", "/in/sub", std::nullopt, 0, true};
  select_stable_files(snapshot, {file("a.csv", 1), file("b.csv", 2), dir}, none, "name_asc", 0);
  EXPECT_EQ(snapshot.size(), 2u);  // directories are never candidates
  std::unordered_set<std::string> fetched{::velmora::nodes::source_ftp::format_fetch_key(file("a.csv", 1))};
  EXPECT_EQ(names(select_stable_files(snapshot, {file("a.csv", 1), file("b.csv", 2)}, fetched, "name_asc", 0)),
            std::vector<std::string>{"b.csv"});
  EXPECT_EQ(snapshot.count("/in/a.csv"), 0u);
  // b leaves the listing and comes back: seen for the first time again.
  select_stable_files(snapshot, {file("a.csv", 1)}, fetched, "name_asc", 0);
  EXPECT_EQ(snapshot.count("/in/b.csv"), 0u);
  EXPECT_TRUE(select_stable_files(snapshot, {file("b.csv", 2)}, fetched, "name_asc", 0).empty());
}

TEST(FtpChangeCheck, AGroupIsOrderedAndCutToMaxFilesAndTheRestComesLater) {
  FtpChangeSnapshot snapshot;
  const std::unordered_set<std::string> none;
  std::vector<RemoteFileEntry> listing{file("c", 3), file("e", 1), file("a", 5), file("d", 2), file("b", 4)};
  select_stable_files(snapshot, listing, none, "size_asc", 2);
  EXPECT_EQ(names(select_stable_files(snapshot, listing, none, "size_asc", 2)), (std::vector<std::string>{"e", "d"}));
  std::unordered_set<std::string> fetched{::velmora::nodes::source_ftp::format_fetch_key(file("e", 1)), ::velmora::nodes::source_ftp::format_fetch_key(file("d", 2))};
  EXPECT_EQ(names(select_stable_files(snapshot, listing, fetched, "size_asc", 2)), (std::vector<std::string>{"c", "b"}));
  // e and d left the snapshot when found fetched: without that record they start over.
  EXPECT_EQ(names(select_stable_files(snapshot, listing, none, "name_desc", 0)),
            (std::vector<std::string>{"c", "b", "a"}));
}

TEST(FtpChangeCheck, PollIntervalIsAnUnsignedNumberOfAtLeastFiveSeconds) {
  struct Case {
    Json value;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases{{2, 5}, {"2", 5}, {"10", 10}, {" 10 ", 10}, {-1, 30}, {"x", 30}, {nullptr, 30}, {60, 60}};
  for (const Case& c : cases) {
    Json spec{{"props", Json::object()}};
    if (!c.value.is_null()) spec["props"]["pollInterval"] = c.value;
    Result<plan::NodeSpec> read = plan::read_node_spec(spec);
    ASSERT_TRUE(read);
    EXPECT_EQ(read_poll_interval(*read), c.seconds) << json::to_compact(c.value);
  }
}

class FtpPolling : public EngineTest {
 protected:
  static Json listening_spec(Json resource, Json extra_props = Json::object()) {
    Json props{{"fetchMode", "continuous"}, {"remotePath", "/in"}};
    for (auto it = extra_props.begin(); it != extra_props.end(); ++it) props[it.key()] = it.value();
    Json spec{{"props", props}};
    if (!resource.is_null()) spec["resource"] = std::move(resource);
    return spec;
  }
  plan::LanePlan listening_lane(Json spec) {
    return lane("L", {node("f", "source_ftp", Json::object(), std::move(spec)), node("c", "test_collector")},
                {edge("f", "output", "c", "input")});
  }
  // Starts the lane task; the caller cancels the token and waits for it.
  runtime::JoinHandle<Result<SessionNodeStats>> start(plan::LanePlan l) {
    return runtime::spawn_on<Result<SessionNodeStats>>(rt_.executor(), run_lane_task(std::move(l), run_id_, token_, {}));
  }
  // The resource of the FTP test server and the folder it serves; none when it is not running.
  static std::optional<std::pair<Json, std::string>> ftp_test_server() {
    const char* port = std::getenv("VELMORA_FTP_PORT");
    const char* root = std::getenv("VELMORA_FTP_ROOT");
    const char* user = std::getenv("VELMORA_FTP_USER");
    const char* password = std::getenv("VELMORA_FTP_PASSWORD");
    if (!port || !root || !user || !password) return std::nullopt;
    Json resource{{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", std::stoi(port)}, {"user", user}, {"password", password}};
    return std::make_pair(std::move(resource), std::string(root));
  }
  Result<SessionNodeStats> finish(runtime::JoinHandle<Result<SessionNodeStats>>& handle) {
    token_.cancel();
    if (!eventually([&] { return handle.is_finished(); }, std::chrono::seconds(30))) fail_hung_test(std::chrono::seconds(30));
    runtime::TaskResult<Result<SessionNodeStats>> r = handle.wait();
    if (r.is_panic()) std::rethrow_exception(r.fault());
    return std::move(r).value();
  }
};

TEST_F(FtpPolling, SetUpFailuresEndTheLaneBeforeAnyCheck) {
  Result<SessionNodeStats> r = run_bounded(rt_, run_lane_task(listening_lane(listening_spec(nullptr)), run_id_, token_, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "source_ftp f: no FTP resource configured (select a connection in the node panel)");
  EXPECT_TRUE(events_of_kind<monitor::NodeStarted>().empty());
}

TEST_F(FtpPolling, AFailingCheckIsReportedAndPollingGoesOnUntilCancelled) {
  // A loopback port nobody listens on: every listing fails.
  Json resource{{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", 9}, {"user", "u"}, {"password", "p"}};
  auto handle = start(listening_lane(listening_spec(resource)));
  auto warned = [&] {
    for (const auto& log : events_of_kind<monitor::NodeLog>()) {
      if (log.level == "warn") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(warned));
  Result<SessionNodeStats> r = finish(handle);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  std::vector<monitor::NodeLog> logs = events_of_kind<monitor::NodeLog>();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0].message,
            "FTP: listening (checking every 30 s; a file is read once it has not changed between two checks)");
  EXPECT_EQ(logs[0].level, "info");
  EXPECT_EQ(logs[0].target, "panel");
  EXPECT_TRUE(logs[1].message.starts_with("FTP: check failed, retrying in 30 s — listing of '/in' failed: "))
      << logs[1].message;
  EXPECT_TRUE(events_of_kind<monitor::LaneSessionStarted>().empty());
}

// A state file that is a FIFO fails each check at once: it never holds a worker in a read
// that no stop request could end.
TEST_F(FtpPolling, AStateFileThatIsNotARegularFileFailsTheCheckWithoutBlocking) {
  auto server = ftp_test_server();
  ASSERT_TRUE(server) << "the FTP test server is not running (scripts/test-services.sh)";
  const auto& [resource, root] = *server;
  ::velmora::test::TempDir home;
  const std::string fifo = (home.path() / "state.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto handle = start(listening_lane(listening_spec(resource, {{"remotePath", root}, {"stateFile", fifo}})));
  const std::string expected = "FTP: check failed, retrying in 30 s — cannot read the state file '" + fifo +
                               "': not a regular file";
  auto warned = [&] {
    for (const auto& log : events_of_kind<monitor::NodeLog>()) {
      if (log.level == "warn" && log.message == expected) return true;
    }
    return false;
  };
  bool reported = eventually(warned, std::chrono::seconds(20));
  if (!reported) {
    // Let a reader blocked on the FIFO go, so that the lane can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(reported) << "no check failure reported for the FIFO";
  auto stopped_at = std::chrono::steady_clock::now();
  Result<SessionNodeStats> r = finish(handle);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(events_of_kind<monitor::LaneSessionStarted>().empty());
}

// Against the FTP test server: a file put into the served directory is read by the second
// check, in a session of its own, and not again once recorded as fetched.
TEST_F(FtpPolling, AStableFileStartsOneSessionAndIsNotReadAgain) {
  auto server = ftp_test_server();
  ASSERT_TRUE(server) << "the FTP test server is not running (scripts/test-services.sh)";
  const auto& [resource, root] = *server;
  ::velmora::test::TempDir home;
  ::velmora::test::ScopedEnv home_env("HOME", home.path().string());
  std::filesystem::path in = std::filesystem::path(root) / ("poll-" + run_id_);
  std::filesystem::remove_all(in);
  std::filesystem::create_directories(in);
  std::ofstream(in / "a.csv") << "id,name\n1,alpha\n2,beta\n";
  Json spec = listening_spec(resource, {{"remotePath", in.string()}, {"pollInterval", 5}, {"fileFormat", "csv"}});
  auto handle = start(listening_lane(spec));
  ASSERT_TRUE(eventually([&] { return sink().rows_of("c").size() == 2; }, std::chrono::seconds(40)));
  // One more check finds the file recorded as fetched: no second session. Each turn of the
  // polling loop starts with NodeStarted; the second after the session follows that check.
  auto turns = [&] {
    std::size_t n = 0;
    for (const auto& e : events_of_kind<monitor::NodeStarted>()) n += e.node_id == "f";
    return n;
  };
  const std::size_t turns_at_session = turns();
  ASSERT_TRUE(eventually([&] { return turns() >= turns_at_session + 2; }, std::chrono::seconds(40)));
  Result<SessionNodeStats> r = finish(handle);
  ASSERT_TRUE(r) << r.error();
  auto sessions = events_of_kind<monitor::LaneSessionStarted>();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session, 1u);
  EXPECT_EQ(sessions[0].group_size, 1u);
  EXPECT_EQ(sink().rows_of("c").size(), 2u);
  EXPECT_EQ(text_field(sink().rows_of("c")[1], "name"), "beta");
  std::filesystem::remove_all(in);
}

}  // namespace
}  // namespace velmora::engine::test
