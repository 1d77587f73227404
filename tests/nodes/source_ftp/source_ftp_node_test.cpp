// The source_ftp node in lane sessions against the real FTP and SFTP peers: listing, reading,
// decompression, after-processing and error actions, watch mode and continuous batches with
// their fetch state.
#include "nodes/source_ftp/source_ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <pwd.h>
#include <unistd.h>

#include "connectors/remote_servers.h"
#include "engine/engine_fixture.h"
#include "nodes/source_ftp/fetched_file_archives.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "nodes/source_ftp/pending_ftp_groups.h"
#include "nodes/source_ftp/ftp_fetch_state.h"

namespace velmora::nodes::source_ftp {
namespace {

namespace fs = std::filesystem;
using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using engine::test::sink;
using engine::test::text_field;
using json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a folder of its own under the servers' root, filled through the local file
// system and read back by the node over FTP or SFTP. The same absolute path serves both sides,
// which is why remote() can be compared with the paths in the rows. run_source() runs one session
// of the node with a downstream node, and the tests then look at the sink, the events and the
// folder.
class SourceFtpNode : public engine::test::EngineTest {
 protected:
  // A fatal failure here keeps the test body from running, but TearDown still runs, with folder_
  // empty if the peers were not found.
  void SetUp() override {
    EngineTest::SetUp();
    auto found = connectors::test::remote_servers_from_env();
    if (!found) GTEST_FAIL() << "the FTP/SFTP test peers are not running: source scripts/test-services.sh start";
    servers_ = *found;
    std::random_device rd;
    // Random digits keep runs that share one server root out of each other's files.
    folder_ = servers_.root + "/sf" + std::to_string(rd()) + std::to_string(rd());
    put_dir("");
    home_env_ = std::make_unique<test::ScopedEnv>("HOME", home_.str());
    // The fetch's temporary folders go here, so a test sees only its own.
    tmp_env_ = std::make_unique<test::ScopedEnv>("TMPDIR", tmp_.str());
    // The SFTP host key is looked up under HOME, which now points to home_; without this line the
    // SFTP sessions would be refused as going to an unknown host.
    fs::create_directories(home_.path() / ".ssh");
    std::ofstream(home_.path() / ".ssh" / "known_hosts") << servers_.known_hosts_line << "\n";
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the clean-up.
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  Json resource(const std::string& protocol) const {
    return Json{{"protocol", protocol},
                {"host", servers_.host},
                {"port", protocol == "sftp" ? servers_.sftp_port : servers_.ftp_port},
                {"user", servers_.user},
                {"password", servers_.password}};
  }
  std::string remote(const std::string& relative) const { return folder_ + "/" + relative; }
  // Hands the path to the account the servers log in with, so that a session may delete or move
  // it. The result is ignored, since changing the owner needs privileges the test process may
  // lack.
  void own(const fs::path& p) const {
    if (passwd* pw = ::getpwnam(servers_.user.c_str())) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }
  void put_dir(const std::string& relative) const {
    fs::path p = fs::path(folder_) / relative;
    fs::create_directories(p);
    // Walks from the new folder up to folder_ and stops once the path is shorter than that: for
    // "in/sub" it covers sub, in and folder_. The parents matter because deleting or renaming a
    // file needs write permission on the folder that holds it.
    for (fs::path q = p; q.string().size() >= folder_.size(); q = q.parent_path()) own(q);
  }
  void put_file(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(folder_) / relative;
    put_dir(p.parent_path().lexically_relative(folder_).string());
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // the owner changes.
    std::ofstream(p, std::ios::binary) << content;
    own(p);
  }
  bool exists(const std::string& relative) const { return fs::exists(fs::path(folder_) / relative); }

  // source_ftp "src" -> collector "c" (or the given downstream node).
  Result<engine::SessionNodeStats> run_source(Json props, Json resource_json,
                                              plan::NodePlan downstream = node("c", "test_collector")) {
    Json spec{{"props", std::move(props)}};
    // A null resource leaves the key out altogether, which is how a node without a chosen
    // connection looks.
    if (!resource_json.is_null()) spec["resource"] = std::move(resource_json);
    // Copied before downstream is moved into the lane: the edge needs the id too, and the order in
    // which the arguments are evaluated is not fixed.
    const std::string downstream_id = downstream.node_id;
    return run_session(lane("L", {node("src", "source_ftp", Json::object(), std::move(spec)), std::move(downstream)},
                            {edge("src", "output", downstream_id, "input")}));
  }

  std::vector<std::string> logs_of(const std::string& level) {
    std::vector<std::string> out;
    for (auto& e : events_of_kind<monitor::NodeLog>())
      if (e.node_id == "src" && e.level == level) out.push_back(e.message);
    return out;
  }

  // Members are destroyed in reverse order, so each environment override ends before the folder it
  // points to is removed. Both folders are made before SetUp changes TMPDIR, so tmp_ starts out
  // empty.
  connectors::test::RemoteServers servers_;
  std::string folder_;
  test::TempDir home_;
  std::unique_ptr<test::ScopedEnv> home_env_;
  test::TempDir tmp_;
  std::unique_ptr<test::ScopedEnv> tmp_env_;
};

// A resource that is a plain string counts as none, an unknown compression is refused even though
// the resource has no host, and the protocol name is case-sensitive: "FTP" is not "ftp".
TEST_F(SourceFtpNode, RefusalsBeforeAnyConnection) {
  struct Case {
    Json props;
    Json resource;
    std::string error;
  } cases[] = {
      {Json::object(), nullptr, "source_ftp src: no FTP resource configured (select a connection in the node panel)"},
      {Json::object(), "conn", "source_ftp src: no FTP resource configured (select a connection in the node panel)"},
      {{{"compression", "bz2"}}, Json::object(), "source_ftp src: compression 'bz2' is not supported (use none, gzip or zip)"},
      {{{"remotePath", "/in"}}, {{"protocol", "FTP"}}, "source_ftp src: listing of '/in' failed: Protocol 'FTP' not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Moves the mark to the present, so that the first NodeFailed found below belongs to this case
    // and not to an earlier one.
    mark_ = engine::test::bus_mark();
    auto r = run_source(c.props, c.resource);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr(c.error));
    auto failed = events_of_kind<monitor::NodeFailed>();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front().error, c.error);
  }
}

TEST_F(SourceFtpNode, ListFilesModeSendsOneRowPerEntry) {
  put_file("in/b.csv", "12345");
  put_file("in/a.csv", "1");
  put_dir("in/sub");
  for (std::string protocol : {"ftp", "sftp"}) {
    SCOPED_TRACE(protocol);
    sink().clear();
    auto r = run_source({{"remotePath", remote("in")}, {"outputMode", "list_files"}, {"fetchMode", "watch"}},
                        resource(protocol));
    ASSERT_TRUE(r.ok()) << r.error();
    auto rows = sink().rows_of("c");
    // The folder gets a row as well, and the rows come by name although b.csv was created before
    // a.csv.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"name", "path", "is_dir", "size", "modified_at"}));
    EXPECT_EQ(text_field(rows[0], "path"), remote("in/a.csv"));
    EXPECT_EQ(text_field(rows[1], "name"), "b.csv");
    EXPECT_EQ(engine::test::int_field(rows[1], "size"), 5);
    EXPECT_EQ(text_field(rows[2], "name"), "sub");
    EXPECT_EQ(text_field(rows[2], "is_dir"), "true");
  }
  // maxFiles cuts the ordered listing.
  sink().clear();
  // In descending order the entries are sub, b.csv, a.csv, and a limit of 2 keeps the first two:
  // the cut follows the sorting, and a folder uses up a place like a file.
  auto cut = run_source({{"remotePath", remote("in")}, {"outputMode", "list_files"}, {"fileOrder", "name_desc"},
                         {"maxFiles", 2}},
                        resource("ftp"));
  ASSERT_TRUE(cut.ok()) << cut.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_field(rows[0], "name"), "sub");
  EXPECT_EQ(text_field(rows[1], "name"), "b.csv");
}

// No resource setting turns the host-key check off: a host missing from known_hosts is refused.
TEST_F(SourceFtpNode, AnUnknownSftpHostIsRefusedWhateverTheResourceSays) {
  put_file("in/a.csv", "1");
  fs::remove(home_.path() / ".ssh" / "known_hosts");
  for (const char* check : {"off", "accept-new", "no"}) {
    SCOPED_TRACE(check);
    Json r = resource("sftp");
    r["hostKeyCheck"] = check;
    auto refused = run_source({{"remotePath", remote("in")}, {"outputMode", "list_files"}}, r);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), HasSubstr(fmt::format("SSH: host {}:{} is not in ", servers_.host, servers_.sftp_port)));
    // The refusal must not leave a new known_hosts behind either, as a policy of accepting new
    // hosts would; the next turn of the loop would then find the host known.
    EXPECT_FALSE(fs::exists(home_.path() / ".ssh" / "known_hosts"));
  }
}

// An empty folder is no error in the default fetch mode: the session succeeds with zero rows and
// one warning.
TEST_F(SourceFtpNode, EmptyFolderWarnsAndCompletes) {
  put_dir("empty");
  auto r = run_source({{"remotePath", remote("empty")}}, resource("ftp"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(logs_of("warn"), std::vector<std::string>{fmt::format("FTP: no file in '{}'", remote("empty"))});
  EXPECT_EQ(r->at("src").rows_out, 0u);
}

TEST_F(SourceFtpNode, ReadsFilesInOrderUnderTheRowLimit) {
  auto rows_text = [](int n) {
    std::string t = "id,v\n";
    for (int i = 1; i <= n; ++i) t += fmt::format("{},x{}\n", i, i);
    return t;
  };
  for (std::string protocol : {"ftp", "sftp"}) {
    SCOPED_TRACE(protocol);
    sink().clear();
    // Written anew for each protocol, because the delete action of the previous turn removed two
    // of them.
    put_file("in/c.csv", rows_text(8));
    put_file("in/a.csv", rows_text(8));
    put_file("in/b.csv", rows_text(8));
    put_file("in/z.txt", "ignored by the pattern");
    // The limit of 10 falls inside the second file: c.csv gives 8 rows and b.csv the remaining 2,
    // so the last row has id 2. z.txt would sort first in this order, so a first row from c.csv
    // shows that the pattern is applied. The slash at the end of remotePath must not be doubled in
    // _filepath.
    auto r = run_source({{"remotePath", remote("in") + "/"},
                         {"filePattern", "*.csv"},
                         {"fileOrder", "name_desc"},
                         {"limit", 10},
                         {"afterFetch", "delete"}},
                        resource(protocol));
    ASSERT_TRUE(r.ok()) << r.error();
    auto rows = sink().rows_of("c");
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(text_field(rows[0], "_filename"), "c.csv");
    EXPECT_EQ(text_field(rows[0], "_filepath"), remote("in/c.csv"));
    EXPECT_EQ(text_field(rows[9], "_filename"), "b.csv");
    EXPECT_EQ(text_field(rows[9], "id"), "2");
    // The action runs for the files read, the one cut short included; a.csv was never fetched.
    EXPECT_FALSE(exists("in/c.csv"));
    EXPECT_FALSE(exists("in/b.csv"));
    // The limit was reached before its turn, so the delete action must leave it alone; otherwise
    // unread data would be lost.
    EXPECT_TRUE(exists("in/a.csv"));
    EXPECT_EQ(r->at("src").rows_out, 10u);
    fs::remove(fs::path(folder_) / "in/a.csv");
  }
}

TEST_F(SourceFtpNode, CompressedFilesCarryTheirProducedNames) {
  const std::string gz = nodes::testing::gzip_bytes("id\n1\n2\n");
  put_file("in/data.csv.gz", gz);
  // A member named ".." is read from a copy named "file" inside the fetch's own folder.
  put_file("in/pack.zip",
           nodes::testing::zip_bytes({{"x/one.csv", "id\n3\n"}, {"two.csv", "id\n4\n"}, {"up/..", "id\n5\n"}}));
  auto r = run_source({{"remotePath", remote("in")}, {"filePattern", "*.gz"}, {"compression", "gzip"}}, resource("sftp"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 2u);
  // The name loses its ".gz", while the path and the size still describe the remote file:
  // _filesize is the compressed size, not that of the CSV text.
  EXPECT_EQ(text_field(rows[0], "_filename"), "data.csv");
  EXPECT_EQ(text_field(rows[0], "_filepath"), remote("in/data.csv.gz"));
  EXPECT_EQ(engine::test::int_field(rows[0], "_filesize"), static_cast<std::int64_t>(gz.size()));

  sink().clear();
  auto z = run_source({{"remotePath", remote("in")}, {"filePattern", "*.zip"}, {"compression", "zip"}}, resource("ftp"));
  ASSERT_TRUE(z.ok()) << z.error();
  // One archive yields a row set per member, in archive order. Each _filename is the last part of
  // the member's path: "x/one.csv" becomes "one.csv" and "up/.." becomes "..".
  rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(text_field(rows[0], "_filename"), "one.csv");
  EXPECT_EQ(text_field(rows[1], "_filename"), "two.csv");
  EXPECT_EQ(text_field(rows[1], "id"), "4");
  EXPECT_EQ(text_field(rows[2], "_filename"), "..");
  EXPECT_EQ(text_field(rows[2], "id"), "5");
  // Every temporary folder is gone.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// A line "Name:   123 kB" of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view name) {
  // The colon must follow the name directly, so a name that is just the start of a longer field
  // does not match. stoull skips the blanks before the number and stops at the unit; the kernel's
  // kB are 1024 bytes.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  // Recorded as a failure because the 0 returned next would let an upper bound on the peak pass.
  ADD_FAILURE() << name << " is not in /proc/self/status";
  return 0;
}

// A small gzip file that expands to 256 MiB of CSV is decompressed to disk a buffer at a time:
// the process's peak memory while the node runs stays near what it was before.
TEST_F(SourceFtpNode, AGzipFileExpandsOnDiskNotInMemory) {
  std::string block;
  while (block.size() < (1u << 20)) block += "1,the same text on every line of the file\n";
  // Compressed once and then appended 256 times, so the test itself does not have to hold the 256
  // MiB of text.
  const std::string member = nodes::testing::gzip_bytes(block);
  std::string gz = nodes::testing::gzip_bytes("id,text\n");
  for (int i = 0; i < 256; ++i) gz += member;  // a stream may hold several members
  put_file("in/big.csv.gz", gz);

  // Writing 5 to clear_refs starts the peak (VmHWM) afresh from the present resident size.
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    // Closed by hand so that the buffered write reaches the kernel now and an error shows in the
    // check that follows.
    reset.close();
    ASSERT_FALSE(reset.fail()) << "the peak resident size cannot be reset";
  }
  // Taken after the input was built, so the test's own strings are part of the base and not of the
  // growth measured.
  const std::uint64_t base = status_bytes("VmRSS");
  // With a limit of one row the collector stays small, and what the peak shows is the cost of the
  // decompression.
  auto r = run_source({{"remotePath", remote("in")}, {"compression", "gzip"}, {"limit", 1}}, resource("ftp"));
  const std::uint64_t peak = status_bytes("VmHWM");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink().rows_of("c").size(), 1u);
  // The allowance of 64 MiB is a quarter of the expanded size: ordinary buffers fit in, the whole
  // text held in memory does not.
  EXPECT_LT(peak, base + (64u << 20)) << "peak " << (peak >> 20) << " MiB over a base of " << (base >> 20) << " MiB";
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// The three runs build on each other: the first moves good.txt away and leaves bad.txt, the second
// moves bad.txt, and the third then meets just bad2.txt.
TEST_F(SourceFtpNode, RawFilesAndTheFileErrorActions) {
  put_file("in/good.txt", "caf\xC3\xA9");
  // A lone E9 byte is not valid UTF-8, so this file cannot become a text field, whereas C3 A9 in
  // the file above can.
  put_file("in/bad.txt", "caf\xE9");
  // No onFileError is given: the bad file costs one warning, the session still succeeds, and the
  // after-fetch move is applied to the good file. The target folder does not exist yet, and the
  // slashes at its end do no harm.
  auto skip = run_source({{"remotePath", remote("in")}, {"fileFormat", "raw"}, {"afterFetch", "move"},
                          {"archivePath", remote("done") + "//"}},
                         resource("ftp"));
  ASSERT_TRUE(skip.ok()) << skip.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_field(rows[0], "content"), "caf\xC3\xA9");
  EXPECT_TRUE(exists("done/good.txt"));
  auto warns = logs_of("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith(fmt::format("FTP: error on {} — ", remote("in/bad.txt"))));

  // Leaves the first run's warning behind, so that at(0) below is the warning of this run.
  mark_ = engine::test::bus_mark();
  auto moved = run_source({{"remotePath", remote("in")}, {"fileFormat", "raw"}, {"onFileError", "move_error"},
                           {"errorPath", remote("err")}},
                          resource("sftp"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(exists("err/bad.txt"));
  EXPECT_THAT(logs_of("warn").at(0), HasSubstr(fmt::format("(moved to {})", remote("err"))));

  put_file("in/bad2.txt", "\xFF");
  // Under "stop" the same kind of error fails the whole session, and the message names the node
  // and the remote file.
  auto stop = run_source({{"remotePath", remote("in")}, {"fileFormat", "raw"}, {"onFileError", "stop"}}, resource("ftp"));
  ASSERT_FALSE(stop.ok());
  EXPECT_THAT(stop.error(), HasSubstr(fmt::format("source_ftp src: FTP: error on {} — ", remote("in/bad2.txt"))));
}

TEST_F(SourceFtpNode, WatchModeEndsQuietlyWhenTerminated) {
  put_dir("watched");
  // Cancelled before the session starts: the node still checks the folder once and logs that it is
  // waiting, then ends at once instead of after the 30 s interval. A stop request while waiting is
  // a success with zero rows, not a failure.
  token_.cancel();
  auto r = run_source({{"remotePath", remote("watched")}, {"fetchMode", "watch"}}, resource("ftp"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("src").rows_out, 0u);
  EXPECT_EQ(logs_of("info").back(), fmt::format("FTP: waiting for files in '{}' (checking every 30 s)", remote("watched")));
}

// Fetched keys may be recorded only after the downstream nodes have succeeded. If they were saved
// earlier, a failed session would mark files as done whose rows never arrived, and later checks
// would pass over them.
TEST_F(SourceFtpNode, ContinuousBatchRecordsItsFilesOnceDownstreamSucceeded) {
  put_file("in/a.csv", "id\n1\n");
  put_file("in/b.csv", "id\n2\n");
  put_file("in/bad.csv.gz", "not gzip");
  const std::string state = (home_.path() / "state.json").string();
  Json props{{"remotePath", remote("in")}, {"fetchMode", "continuous"}, {"stateFile", state}, {"compression", "gzip"}};
  // The time is a fixed one and not that of the file on disk. As the saved keys carry it, they are
  // shown to come from the stored entry and not from a new listing.
  auto entry = [&](const std::string& name, std::uint64_t size) {
    return connectors::RemoteFileEntry{name, remote("in/" + name), "2024-01-01T00:00:00+00:00", size, false};
  };
  // Stored by the lane's polling before the session; the group's order is kept.
  const std::string key = engine::format_node_key(run_id_, "src");
  source_ftp::pending_ftp_groups().put(key, {entry("bad.csv.gz", 8)});
  // The file is not a gzip stream, yet it still counts as the one file in the warning: what holds
  // back the record is the failed node f, and no state file is created.
  auto failing = run_source(props, resource("ftp"), node("f", "test_failer", {{"message", "boom"}}));
  ASSERT_FALSE(failing.ok());
  EXPECT_THAT(logs_of("warn").back(),
              "1 file(s) not marked as processed: downstream node(s) failed (f)");
  EXPECT_FALSE(fs::exists(state));

  props["compression"] = "none";
  // b.csv is put first on purpose: row 0 with id 2 shows that the group is not sorted again by
  // name.
  source_ftp::pending_ftp_groups().put(key, {entry("b.csv", 5), entry("a.csv", 5)});
  auto ok = run_source(props, resource("ftp"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_field(rows[0], "id"), "2");
  auto saved = load_fetch_state(state);
  ASSERT_TRUE(saved.ok());
  // Both sizes are 5, the bytes of "id", a digit and two line ends. bad.csv.gz from the failed
  // session must not turn up here.
  EXPECT_EQ(*saved, (FetchState{remote("in/a.csv") + "|5|2024-01-01T00:00:00+00:00",
                                remote("in/b.csv") + "|5|2024-01-01T00:00:00+00:00"}));
  // The group was taken: a second session finds none and records nothing more.
  auto again = run_source(props, resource("ftp"));
  // A continuous session without a stored group succeeds with zero rows, even though the files are
  // still in the folder.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("src").rows_out, 0u);
}

}  // namespace
}  // namespace velmora::nodes::source_ftp
