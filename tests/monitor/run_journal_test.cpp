/*
 * Drives the run journal through its public calls and judges it by the file left on disk. A test
 * points VELMORA_RUNS_DIR into its temporary directory, opens the journal for a run id, publishes
 * events on the bus and reads the NDJSON file back. Writing happens on a separate thread behind a
 * queue, so a test either closes the journal before it reads or polls until the lines are there.
 * Open and close take no handle: the journal is shared state of the process, and the fixture
 * closes it after each test. The last two tests check the directory and file name rules without
 * opening anything.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "monitor/event_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "monitor/run_journal.h"

namespace velmora::monitor {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

class RunJournal : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so an open journal cannot receive the next
  // test's events. It also runs before temp_ is destroyed, which lets the writer finish while its
  // directory still exists. Closing twice does no harm.
  void TearDown() override { close_run_journal(); }

  // A file that cannot be opened gives an empty vector, so a missing journal shows up as a wrong
  // line count and not as a crash.
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Opens the run's journal with VELMORA_RUNS_DIR already set, its notice on standard error
  // left out, and publishes EdgeFlow events numbered 0 to n - 1.
  static void open_and_publish(const std::string& run_id, std::size_t n) {
    testing::internal::CaptureStderr();
    open_run_journal(run_id);
    testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < n; ++i) publish_event(EdgeFlow{run_id, "e", i});
  }
  // The mask keeps only the nine permission bits and drops the file type. If stat fails, the
  // zeroed struct makes the result 0 and the expectation prints the path.
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  // Must stay declared before root_, which binds to a path inside it: members are initialised in
  // the order of declaration.
  test::TempDir temp_;
  const fs::path& root_ = temp_.path();
};

TEST_F(RunJournal, WritesOneLinePerEventAndIsCompleteWhenCloseReturns) {
  // Neither level exists yet, so opening the journal has to create both, and the mode of each is
  // checked at the end.
  fs::path dir = root_ / "new" / "runs";
  ScopedEnv runs_dir("VELMORA_RUNS_DIR", dir.string());
  testing::internal::CaptureStderr();
  open_run_journal("r-42");
  std::string err = testing::internal::GetCapturedStderr();
  fs::path file = dir / "r-42.ndjson";
  EXPECT_EQ(err, "[reporter] registrazione run su " + file.string() + "\n");

  publish_event(RunStarted{"r-42", 1, 5});
  const int kLogs = 3000;
  // The message holds quotes and a line break. Written raw, each log would take two lines and the
  // total would miss 3000 logs + RunStarted + RunFailed = 3002.
  for (int i = 0; i < kLogs; ++i)
    publish_event(NodeLog{"r-42", "l", "n", "x", "info", static_cast<std::uint64_t>(i), "a \"quoted\"\nline", "panel"});
  publish_event(RunFailed{"r-42", "done", 9});
  close_run_journal();
  // Must leave no trace in the file: the count stays at 3002 and RunFailed stays the last line.
  publish_event(NodeFailed{"r-42", "l", "n", "after the close"});

  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLogs + 2));
  EXPECT_THAT(lines.front(), testing::MatchesRegex(
      R"(\{"ts":[0-9]+,"event":\{"type":"RunStarted","payload":\{"run_id":"r-42","lane_count":1,"started_at":5\}\}\})"));
  EXPECT_THAT(lines[1], testing::HasSubstr(R"("message":"a \"quoted\"\nline")"));
  EXPECT_THAT(lines.back(), testing::HasSubstr(R"("type":"RunFailed")"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root_ / "new"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

// The events of published lines reach the file each as its own line, in order with the events
// published between them, with the texts their lines share and their own row numbers and
// messages (escaped), more of them than the writer's queue holds at once.
TEST_F(RunJournal, LinesAreWrittenAsTheLinesOfTheirEvents) {
  ScopedEnv runs_dir("VELMORA_RUNS_DIR", root_.string());
  testing::internal::CaptureStderr();
  open_run_journal("lines");
  testing::internal::GetCapturedStderr();
  std::vector<MonitorEvent> published;
  std::uint64_t row = 0;
  // The batch size varies with batch * 37 % 500: batch 0 sends an empty set of lines, batch 13
  // sends 481 and batch 14 wraps round to 18. Over 40 batches that is 9860 log lines and 40
  // EdgeFlow events.
  for (std::uint64_t batch = 0; batch < 40; ++batch) {
    NodeLog event{"lines", "l", batch % 3 == 0 ? "a" : "b", "A \"node\"", "info", 0, "", "panel"};
    // Takes the shared texts from the event while its row number and message are still blank;
    // add() supplies those two for each line.
    auto lines = std::make_shared<NodeLogLines>(event);
    for (std::uint64_t i = 0; i < batch * 37 % 500; ++i) {
      event.row_num = ++row;
      event.message = "m\t" + std::to_string(row) + " \xc3\xa8\"";
      lines->add(event.row_num, event.message);
      // The expected list gets a full copy of the event per line, in publishing order, so it can
      // be compared with the file index by index.
      published.push_back(event);
    }
    publish_log_lines(std::move(lines));
    published.push_back(EdgeFlow{"lines", "e", batch});
    publish_event(published.back());
  }
  close_run_journal();

  const auto lines = lines_of(root_ / "lines.ndjson");
  ASSERT_EQ(lines.size(), published.size());
  // The lines without their time stamps.
  auto event_part = [](const std::string& line) { return line.substr(line.find(",\"event\":")); };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string expected;
    // Renders the event singly as the reference. Its stamp differs from the real one, so both
    // sides are compared from the "event" member onwards.
    write_stamped_event("ts", 0, published[i], expected);
    ASSERT_EQ(event_part(lines[i]), event_part(expected)) << i;
  }
}

TEST_F(RunJournal, ReopeningTheSameRunTruncatesAndTheWriterHasItsName) {
  ScopedEnv runs_dir("VELMORA_RUNS_DIR", root_.string());
  testing::internal::CaptureStderr();
  open_run_journal("again");
  publish_event(NodeFailed{"again", "l", "n", "first run"});
  open_run_journal("again");  // closes the first journal before truncating
  publish_event(NodeFailed{"again", "l", "n", "second run"});

  std::vector<std::string> names;
  // On Linux this directory has one entry per thread of the process, and comm holds the thread's
  // name. The kernel keeps at most 15 characters, which "tq-ndjson-write" fills exactly. The scan
  // runs while the second journal is still open.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_THAT(names, testing::Contains("tq-ndjson-write"));
  close_run_journal();
  testing::internal::GetCapturedStderr();

  auto lines = lines_of(root_ / "again.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("second run"));
}

TEST_F(RunJournal, ConcurrentClosesBothReturnAfterTheDrain) {
  ScopedEnv runs_dir("VELMORA_RUNS_DIR", root_.string());
  const std::size_t kEvents = 20000;
  open_and_publish("two-closers", kEvents);
  std::size_t seen[2] = {};
  // Each thread counts the lines straight after its own close returns. A close that came back
  // early because the other thread was already draining would see fewer than 20000. The threads
  // write to separate elements, which are read only after both joins.
  std::thread a([&] { close_run_journal(), seen[0] = lines_of(root_ / "two-closers.ndjson").size(); });
  std::thread b([&] { close_run_journal(), seen[1] = lines_of(root_ / "two-closers.ndjson").size(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], kEvents);
  EXPECT_EQ(seen[1], kEvents);
}

// Lines wait for more only while the writer has events queued: an open journal whose writer
// has nothing left to do holds every line sent so far.
TEST_F(RunJournal, AnIdleWriterHasWrittenEveryLine) {
  ScopedEnv runs_dir("VELMORA_RUNS_DIR", root_.string());
  const std::size_t kEvents = 5000;
  open_and_publish("idle", kEvents);
  // Not a measure of speed: the bound only keeps a lost line from hanging the suite.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t lines = 0;
  // The journal stays open here, so nothing but the idle writer itself can have brought the last
  // lines to the file.
  while ((lines = lines_of(root_ / "idle.ndjson").size()) < kEvents && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lines, kEvents);
}

TEST_F(RunJournal, UncreatableDirectoryLeavesTheRunWithoutJournal) {
  // A regular file stands where a parent directory is needed, so creating "runs" below it fails
  // with "Not a directory".
  std::ofstream(root_ / "plain-file") << "x";
  fs::path dir = root_ / "plain-file" / "runs";
  ScopedEnv runs_dir("VELMORA_RUNS_DIR", dir.string());
  testing::internal::CaptureStderr();
  open_run_journal("r");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[reporter] cannot create " + dir.string() + ": Not a directory\n");
  // The sequence number must advance by exactly one, which shows that the bus still takes events
  // when no journal could be opened.
  std::uint64_t before = event_bus().next_seq();
  publish_event(NodeFailed{"r", "l", "n", "still on the bus"});
  EXPECT_EQ(event_bus().next_seq(), before + 1);
  close_run_journal();  // nothing open: returns at once
}

TEST(JournalDirectory, FollowsTheEnvironmentInOrder) {
  struct Case {
    std::optional<std::string> runs_dir, home, profile;
    std::string expected;
  } cases[] = {
      {"/data/runs", "/home/op", std::nullopt, "/data/runs"},
      {"", "/home/op", std::nullopt, ""},
      {" spaced ", std::nullopt, std::nullopt, " spaced "},
      {std::nullopt, "/home/op", "/profile", "/home/op/.velmora/runs"},
      {std::nullopt, std::nullopt, "/profile", "/profile/.velmora/runs"},
      {std::nullopt, std::string("/home/\xff"), "/profile", "/profile/.velmora/runs"},
      {std::nullopt, std::nullopt, std::nullopt, "./.velmora/runs"},
  };
  // nullopt stands for a variable that is not set. VELMORA_RUNS_DIR wins whenever it is set, even
  // when empty, and is used untrimmed. Otherwise HOME comes before USERPROFILE, a HOME that is not
  // valid UTF-8 is passed over, and with none of them the path starts at the current directory.
  for (const auto& c : cases) {
    ScopedEnv runs_dir("VELMORA_RUNS_DIR", c.runs_dir);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(journal_directory().string(), c.expected) << c.expected;
  }
}

TEST(JournalFileName, KeepsSafeBytesAndMapsTheRest) {
  // The mapping works byte by byte, so the two UTF-8 bytes of "é" give two underscores. In
  // "../../etc/passwd" the leading dot and each slash become underscores while the other dots
  // stay: "_._.._etc_passwd". No separator is left that could lead out of the journal directory.
  const std::pair<std::string, std::string> cases[] = {
      {"r-42", "r-42"},
      {"plan_1.2-1700000000000", "plan_1.2-1700000000000"},
      {"../../etc/passwd", "_._.._etc_passwd"},
      {".hidden", "_hidden"},
      {"a b\\c:d", "a_b_c_d"},
      {"é", "__"},
  };
  for (const auto& [run_id, expected] : cases) EXPECT_EQ(journal_file_name(run_id), expected) << run_id;
}

}  // namespace
}  // namespace velmora::monitor
