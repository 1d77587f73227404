// The dir_watcher node in a lane: scans with their order, limit and deduplication, the
// commit of seen files only after the downstream nodes succeeded, the one-off watch, and the
// failures it reports.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "nodes/dir_watcher/watch_registries.h"
#include "nodes/dir_watcher/dir_watcher_dedup.h"
#include "nodes/dir_watcher/dir_watcher_node.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;
using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using engine::test::sink;
using engine::test::text_field;
using json::Json;
using velmora::test::TempDir;

// Runs a dir_watcher node "w" in a real engine session and checks what reaches the collector "c"
// and what the node logs. run_watcher builds the lane, clears the shared sink and renews the event
// mark, so a test can run the node several times and see the last run only. Tests that call
// run_session themselves must do that clearing where it matters. For a live watch the session or
// the canceller runs on a second thread, and wait_until_listening keeps changes and cancellation
// back until the node listens. The engine fixture supplies the token and the run id that tests use
// to stop a run or address its stored batches.
class DirWatcherNode : public engine::test::EngineTest {
 protected:
  // The node reads its settings from "props" inside the spec, the last argument; the object before
  // it stays empty.
  static plan::NodePlan watcher(Json props) {
    return node("w", "dir_watcher", Json::object(), Json{{"props", std::move(props)}});
  }

  // watcher -> collector "c" (or the given downstream node "c").
  static plan::LanePlan watch_lane(Json props, plan::NodePlan downstream = node("c", "test_collector")) {
    return lane("L", {watcher(std::move(props)), std::move(downstream)}, {edge("w", "output", "c", "input")});
  }
  Result<engine::SessionNodeStats> run_watcher(Json props, plan::NodePlan downstream = node("c", "test_collector")) {
    // Sink and mark are renewed before the session starts. Otherwise rows and log lines of an
    // earlier run in the same test would be counted again.
    sink().clear();
    mark_ = engine::test::bus_mark();
    return run_session(watch_lane(std::move(props), std::move(downstream)));
  }
  // Waits (bounded) until the node says it listens.
  void wait_until_listening() {
    // A watch logs two info lines, the second of which says that it listens, so two lines are the
    // signal. The check is an EXPECT, so on a time-out the test marks itself failed and still goes
    // on to stop and join its thread.
    EXPECT_TRUE(velmora::test::eventually([&] { return panel_logs("info").size() >= 2; })) << "the node never listened";
  }

  std::vector<std::string> collected(std::string_view field) {
    std::vector<std::string> out;
    for (const plan::Row& row : sink().rows_of("c")) out.push_back(text_field(row, field));
    return out;
  }

  std::vector<std::string> panel_logs(std::string_view level) {
    std::vector<std::string> out;
    for (auto& log : events_of_kind<monitor::NodeLog>()) {
      if (log.node_id == "w" && log.level == level && log.target == "panel") out.push_back(log.message);
    }
    return out;
  }

  TempDir dir;
};

TEST_F(DirWatcherNode, ScanEmitsOneRowPerFileInOrder) {
  dir.write("small.csv", "1");
  dir.write("big.csv", "123456");
  dir.write("mid.CSV", "123");
  dir.write("same.csv", "123");
  dir.write("notes.txt", "12345678");
  // The doubled slash at the end must be gone from the rows and from the log line checked below.
  auto r = run_watcher({{"directory", dir.str() + "//"}, {"pattern", "*.csv"}, {"sortBy", "size"}, {"sortDir", "desc"}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> names = collected("filename");
  ASSERT_EQ(names.size(), 4u);
  // mid.CSV and same.csv are both 3 bytes long, so only the first and last places follow from the
  // sizes; the order of the two in between is left unchecked.
  EXPECT_EQ(names[0], "big.csv");
  EXPECT_EQ(names[3], "small.csv");
  const plan::Row row = sink().rows_of("c")[0];
  EXPECT_EQ(row.size(), 7u);
  EXPECT_EQ(text_field(row, "directory"), dir.str());
  EXPECT_EQ(text_field(row, "size"), "6");
  EXPECT_EQ(r.value().at("w").rows_out, 4u);
  EXPECT_EQ(panel_logs("info"), std::vector<std::string>{"DirWatcher (scan): " + dir.str() + " \u2014 pattern *.csv"});
  auto completed = events_of_kind<monitor::NodeCompleted>();
  // The watcher is a source: it reports 4 rows out and none in.
  EXPECT_TRUE(std::any_of(completed.begin(), completed.end(),
                          [](auto& c) { return c.node_id == "w" && c.stats.rows_out == 4 && c.stats.rows_in == 0; }));
}

TEST_F(DirWatcherNode, ModesOtherThanWatchScan) {
  dir.write("a.csv", "1");
  for (const char* mode : {"oneshot", "Watch", "scan"}) {
    // With a timeout of 600 seconds, a mode wrongly taken for a watch would hold the test for ten
    // minutes. Only the exact text "watch" listens; any case variant scans.
    auto r = run_watcher({{"directory", dir.str()}, {"mode", mode}, {"watchTimeoutSec", 600}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(collected("filename"), std::vector<std::string>{"a.csv"}) << mode;
  }
  auto missing = run_watcher({{"directory", (dir.path() / "missing").string()}});
  // A scan of a missing directory succeeds without rows, whereas a watch on one fails.
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(collected("path").empty());
}

TEST_F(DirWatcherNode, LimitCountsOnlyFilesNotSeenBefore) {
  dir.write("a.csv", "same");
  dir.write("b.csv", "same");
  dir.write("c.csv", "other");
  dir.write("d.csv", "third");
  // a.csv and b.csv have the same content, so b.csv is dropped as a duplicate and does not use up
  // the limit: the two rows are a.csv and c.csv. Cutting the list to two files before the
  // deduplication would leave a.csv alone.
  auto r = run_watcher({{"directory", dir.str()}, {"dedupMode", "hash"}, {"limit", 2}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collected("filename"), (std::vector<std::string>{"a.csv", "c.csv"}));
}

TEST_F(DirWatcherNode, HashingLeavesOutWhatIsNotARegularFile) {
  dir.write("a.csv", "same");
  dir.write("b.csv", "same");
  const std::string fifo = (dir.path() / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero.csv");
  fs::create_symlink("/dev/null", dir.path() / "null.csv");
  // The file store's state is a FIFO too.
  const std::string state = (dir.path() / ".velmora_dw_state.json").string();
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  auto r = run_watcher({{"directory", dir.str()}, {"dedupMode", "hash"}, {"dedupStore", "file"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // b.csv is dropped as a duplicate of a.csv. The three special files have no key and are emitted
  // regardless, and the state FIFO is left out although it lies in the scanned folder.
  EXPECT_EQ(collected("filename"), (std::vector<std::string>{"a.csv", "null.csv", "pipe.csv", "zero.csv"}));
  const std::string not_hashed = "' is not a regular file: not hashed, emitted without deduplication";
  // The warning about the state file comes first because the store is loaded before any file is
  // looked at; the others follow in name order.
  EXPECT_EQ(panel_logs("warn"), (std::vector<std::string>{
                                    "the state file '" + state + "' is not a regular file: not read",
                                    "'" + dir.str() + "/null.csv" + not_hashed,
                                    "'" + dir.str() + "/pipe.csv" + not_hashed,
                                    "'" + dir.str() + "/zero.csv" + not_hashed,
                                }));
  EXPECT_TRUE(fs::is_regular_file(state));
}

TEST_F(DirWatcherNode, TerminationStopsHashing) {
  // Far too large to hash before the request is seen; its holes cost no disk.
  const std::string big = dir.write("big.bin", "");
  fs::resize_file(big, std::uintmax_t{1} << 40);
  // The token is cancelled before the session starts, and the run still has to end as a success
  // without rows: termination is not a failure of the node.
  token_.cancel();
  auto r = run_watcher({{"directory", dir.str()}, {"dedupMode", "hash"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(collected("path").empty());
}

TEST_F(DirWatcherNode, StateFileInAMissingFolder) {
  dir.write("a.csv", "1");
  auto r = run_watcher({{"directory", dir.str()}, {"dedupMode", "path"}, {"dedupStore", "file"},
                        {"dedupFile", "state/seen.json"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collected("filename"), std::vector<std::string>{"a.csv"});
  // The relative state path was resolved below the watched directory and its missing folder
  // created. The key inside holds the full path of the file.
  EXPECT_EQ(dir.read("state/seen.json"), "[\n  \"p:" + dir.str() + "/a.csv\"\n]");

  // A folder that cannot be made fails the node before any row went downstream.
  dir.write("blocker", "");
  // The pattern keeps the file "blocker" out of the scan but leaves a.csv as a candidate, so an
  // empty collector shows that the failure came before the first row.
  auto blocked = run_watcher({{"directory", dir.str()}, {"dedupMode", "path"}, {"dedupStore", "file"},
                              {"dedupFile", "blocker/seen.json"}, {"pattern", "*.csv"}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("dir_watcher w: cannot write the state file '" + dir.str() + "/blocker/seen.json'"),
            std::string::npos)
      << blocked.error();
  EXPECT_TRUE(collected("path").empty());
}

TEST_F(DirWatcherNode, FileStoreCommitsOnlyAfterDownstreamSucceeded) {
  dir.write("a.csv", "1");
  dir.write("b.csv", "2");
  const Json props = {{"directory", dir.str()}, {"dedupMode", "path"}, {"dedupStore", "file"}};
  const fs::path state = dir.path() / ".velmora_dw_state.json";

  auto failed = run_watcher(props, node("c", "test_failer", {{"message", "cannot load"}}));
  ASSERT_FALSE(failed.ok());
  // Both files were already sent on when "c" failed. Their keys are held back and counted in the
  // warning, so that the next run delivers them again.
  EXPECT_EQ(panel_logs("warn"),
            std::vector<std::string>{"2 file(s) not marked as processed: downstream node(s) failed (c)"});
  EXPECT_FALSE(fs::exists(state));

  auto first = run_watcher(props);
  ASSERT_TRUE(first.ok()) << first.error();
  // Both files come a second time because the failed run committed nothing; the state file is
  // written only now.
  EXPECT_EQ(collected("filename"), (std::vector<std::string>{"a.csv", "b.csv"}));
  EXPECT_EQ(dir.read(".velmora_dw_state.json"),
            "[\n  \"p:" + dir.str() + "/a.csv\",\n  \"p:" + dir.str() + "/b.csv\"\n]");

  dir.write("c.csv", "3");
  auto second = run_watcher(props);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(collected("filename"), std::vector<std::string>{"c.csv"});  // never the state file itself

  // The in-memory registry outside continuous listening starts empty every run.
  const Json memory = {{"directory", dir.str()}, {"dedupMode", "path"}, {"pattern", "*.csv"}};
  ASSERT_TRUE(run_watcher(memory).ok());
  ASSERT_TRUE(run_watcher(memory).ok());
  // The sink is cleared before each run, so 3 is the count of the second run alone: nothing was
  // remembered from the first.
  EXPECT_EQ(collected("filename").size(), 3u);
}

TEST_F(DirWatcherNode, DirectoryFromTheFirstIncomingRow) {
  dir.write("a.csv", "1");
  // The second row names another directory and must have no effect, since the first row alone
  // decides.
  Json rows = Json::array({{{"where", dir.str()}}, {{"where", "/elsewhere"}}});
  sink().clear();
  auto r = run_session(lane("L",
                            {node("src", "test_rows", {{"rows", rows}}),
                             watcher({{"pathSource", "flow"}, {"pathField", "where"}}), node("c", "test_collector")},
                            {edge("src", "output", "w", "input"), edge("w", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collected("filename"), std::vector<std::string>{"a.csv"});
}

TEST_F(DirWatcherNode, FailuresNameTheNode) {
  struct Case {
    const char* name;
    Json spec;
    std::string error;
    bool published;
  };
  // An object where a list is expected makes the load fail. Only the case that uses the file store
  // reads this file.
  dir.write(".velmora_dw_state.json", R"({"not": "a list"})");
  const std::string state = dir.str() + "/.velmora_dw_state.json";
  // The NUL case passes a length of 3 because a plain literal would end at the NUL. The message
  // shows that byte as \0, so the text stays readable. A missing spec and a failed watch reach the
  // bus once, through the engine alone.
  const Case cases[] = {
      {"no spec", nullptr, "dir_watcher w: spec missing in the plan", false},
      {"no directory", Json{{"props", {{"directory", "///"}}}}, "dir_watcher w: directory not configured", true},
      {"unknown dedup", Json{{"props", {{"directory", dir.str()}, {"dedupMode", "Path"}}}},
       "dir_watcher w: unknown deduplication 'Path'", true},
      {"bad state file", Json{{"props", {{"directory", dir.str()}, {"dedupMode", "path"}, {"dedupStore", "file"}}}},
       "dir_watcher w: the state file '" + state + "' is not valid: invalid type: map", true},
      {"a NUL in the directory", Json{{"props", {{"directory", dir.str() + std::string("\0/x", 3)}}}},
       "dir_watcher w: cannot read the directory '" + dir.str() + "\\0/x': the path holds a NUL character", true},
      {"watch a missing directory",
       Json{{"props", {{"directory", dir.str() + "/missing"}, {"mode", "watch"}}}},
       "dir_watcher w: watch '" + dir.str() + "/missing': No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().clear();
    // The mark is renewed for each case; without it the count of failure events would grow from
    // case to case.
    mark_ = engine::test::bus_mark();
    auto r = run_session(lane("L", {node("w", "dir_watcher", Json::object(), c.spec), node("c", "test_collector")},
                              {edge("w", "output", "c", "input")}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_TRUE(sink().rows_of("c").empty());
    auto failed = events_of_kind<monitor::NodeFailed>();
    // A failure the node publishes itself shows up twice: its own and the engine's.
    EXPECT_EQ(failed.size(), c.published ? 2u : 1u);
  }
}

TEST_F(DirWatcherNode, WithoutAnOutputNothingIsDone) {
  dir.write("a.csv", "1");
  // The lane has no edges. A watch that really started would wait up to its default of 300
  // seconds, so the prompt end and the missing log lines show that the node returned before it did
  // anything.
  auto r = run_session(lane("L", {watcher({{"directory", dir.str()}, {"mode", "watch"}})}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(panel_logs("info").empty());
}

TEST_F(DirWatcherNode, WatchWithoutChangesEndsAtTheTimeOut) {
  auto r = run_watcher({{"directory", dir.str()}, {"mode", "watch"}, {"watchTimeoutSec", 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(collected("path").empty());
  // The first info line announces the start and the second the listening, hence the index 1.
  // Reaching the cap without changes is a normal end.
  EXPECT_EQ(panel_logs("info")[1], "DirWatcher watch: listening on " + dir.str() + " (OS events, cap 1s)");
}

TEST_F(DirWatcherNode, WatchTurnsOneBatchOfChangesIntoRows) {
  dir.write("before.csv", "1");
  Result<engine::SessionNodeStats> r = engine::SessionNodeStats{};
  // The gap of 500 ms has to be longer than the pauses between the changes below, or the first of
  // them would close the batch and the rest would be missed.
  plan::LanePlan l = watch_lane({{"directory", dir.str()}, {"mode", "watch"}, {"debounceMs", "500"}, {"pattern", "*.csv"}});
  std::thread session([&] { r = run_session(l); });
  wait_until_listening();  // only then do the changes happen
  dir.write("ignored.txt", "x");
  // A rename within the watched folder gives one row with the new path and the old one, not a
  // deletion and a creation.
  fs::rename(dir.path() / "before.csv", dir.path() / "after.csv");
  dir.write("fresh.csv", "x");
  // The result and the sink may be read only after the join, since the session thread writes both.
  session.join();
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<plan::Row> rows = sink().rows_of("c");
  // ignored.txt fails the pattern, and the raw events from writing fresh.csv are merged into a
  // single "new" row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_field(rows[0], "event"), "rename");
  EXPECT_EQ(text_field(rows[0], "old_path"), dir.str() + "/before.csv");
  EXPECT_EQ(text_field(rows[1], "filename"), "fresh.csv");
  EXPECT_EQ(text_field(rows[1], "event"), "new");
  EXPECT_EQ(rows[1].size(), 9u);
}

TEST_F(DirWatcherNode, ContinuousSessionTakesTheStoredBatch) {
  const std::string file = dir.write("a.csv", "1");
  const std::string key = engine::format_node_key(run_id_, "w");
  const Json props = {{"directory", dir.str()}, {"mode", "watch"}, {"submode", "continuo"}, {"dedupMode", "path"}};
  // The batch is stored under the key of this run and node before the session starts. The node
  // finds it by the same key and turns it into rows without listening itself, so no info lines
  // appear.
  dir_watcher::watch_subscriptions().put(key, {dir_watcher::RawFileEvent{dir_watcher::RawEventKind::create, {file}}});
  auto first = run_watcher(props);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(collected("event"), std::vector<std::string>{"new"});
  EXPECT_TRUE(panel_logs("info").empty());
  // The session takes the batch out of the store; left there, the next session would report it
  // again.
  EXPECT_FALSE(dir_watcher::watch_subscriptions().contains(key));

  // The in-memory set outlives the session: the same file is not reported again.
  dir_watcher::watch_subscriptions().put(key, {dir_watcher::RawFileEvent{dir_watcher::RawEventKind::modify_data, {file}}});
  ASSERT_TRUE(run_watcher(props).ok());
  EXPECT_TRUE(collected("path").empty());
  // With the set forgotten, deduplication can no longer be the reason for an empty result; the
  // last run is empty because its batch is missing.
  forget_memory_dedup_set(key);
  ASSERT_TRUE(run_watcher(props).ok());  // no batch stored: nothing to report
  EXPECT_TRUE(collected("path").empty());
}

TEST(DirWatchBatch, AnErrorOfTheNotifierEndsTheBatchAndIsKept) {
  runtime::Runtime rt(2);
  WatchQueue queue;
  // The three messages are queued before gathering starts. The error in the middle closes the
  // batch, so /d/a is kept and /d/b is not part of it.
  queue.push(FsWatchMessage{RawFileEvent{RawEventKind::create, {"/d/a"}}, {}});
  queue.push(FsWatchMessage{std::nullopt, "the event queue overflowed; events were lost"});
  queue.push(FsWatchMessage{RawFileEvent{RawEventKind::create, {"/d/b"}}, {}});
  // An error has to end the batch at once, without either of the 5-second waits running out.
  WatchBatch batch = engine::test::run_bounded(
      rt, gather_watch_batch(queue, std::chrono::seconds(5), std::chrono::seconds(5)));
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.notifier_error, "the event queue overflowed; events were lost");
  EXPECT_EQ(lost_events_warning(*batch.notifier_error),
            "the change notifier lost events (the event queue overflowed; events were lost): files changed "
            "meanwhile may not be reported");
}

TEST_F(DirWatcherNode, TerminationEndsAWatchWithoutRows) {
  // If the node never listens, the wait gives up and the cancellation still follows, so the
  // session cannot hang.
  std::thread stopper([&] {
    wait_until_listening();
    token_.cancel();
  });
  // A timeout of 0 means a whole day here, so only the token can end this watch.
  auto r = run_session(watch_lane({{"directory", dir.str()}, {"mode", "watch"}, {"watchTimeoutSec", 0}}));
  // The join comes before the ASSERT: leaving the test with a joinable thread would terminate the
  // whole program.
  stopper.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(collected("path").empty());
}

}  // namespace
}  // namespace velmora::nodes::dir_watcher
