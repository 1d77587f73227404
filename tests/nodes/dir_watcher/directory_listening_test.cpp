// Directory listening: a lane whose dir_watcher listens continuously runs one session per
// relevant batch of file events, keeps its in-memory deduplication across sessions, and ends
// on cancellation (with the last result) or on a failed session.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "nodes/dir_watcher/directory_listening.h"
#include "engine/lane_task.h"
#include "engine/engine_fixture.h"
#include "nodes/dir_watcher/dir_watcher_dedup.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::dir_watcher;

namespace fs = std::filesystem;
using json::Json;
using velmora::test::TempDir;

// Text is trimmed, may carry a plus sign, and is raised to a floor of 50 ms: "20" gives 50, "+400"
// gives 400. Anything that is not a non-negative decimal fitting the range falls back to 300
// rather than to the floor, so "-5" gives 300. The JSON number 400 also gives 300, because the
// setting is read from text alone.
TEST(DirectoryListeningSettings, DebounceOnlyFromDecimalText) {
  struct Case {
    Json value;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"20", 50}, {" 400 ", 400}, {"+400", 400}, {"50", 50}, {"abc", 300}, {"", 300}, {400, 300}, {nullptr, 300},
      {"-5", 300}, {"99999999999999999999999", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_listening_debounce(Json{{"debounceMs", c.value}}).count(), c.ms) << c.value.dump();
  }
  EXPECT_EQ(read_listening_debounce(Json::object()).count(), 300);
}

TEST(DirectoryListeningSettings, RelevanceOfABatch) {
  TempDir dir;
  // This file really exists while gone.csv is never created. The rename_any checks below depend on
  // that difference, since the path's presence on disk decides how such an event counts.
  const std::string present = dir.write("here.csv", "x");
  const std::string gone = (dir.path() / "gone.csv").string();
  nodes::dir_watcher::DirWatcherListeningSettings settings;
  settings.pattern = "*.csv";
  settings.state_file_name = "seen.csv";
  auto batch = [](RawEventKind kind, std::string path) { return std::vector<RawFileEvent>{{kind, {std::move(path)}}}; };

  EXPECT_TRUE(watch_batch_is_relevant(batch(RawEventKind::create, present), settings));
  EXPECT_FALSE(watch_batch_is_relevant(batch(RawEventKind::create, (dir.path() / "a.txt").string()), settings));
  // seen.csv matches *.csv, yet it is rejected because it is the state file named in the settings.
  // Otherwise a change to the state file would count as new input.
  EXPECT_FALSE(watch_batch_is_relevant(batch(RawEventKind::modify_data, (dir.path() / "seen.csv").string()), settings));
  EXPECT_FALSE(watch_batch_is_relevant(batch(RawEventKind::create, (dir.path() / "seen.Xy12Ab.tmp").string()), settings));
  // The same path passed as a create event above, so here the event kind alone makes the batch
  // irrelevant.
  EXPECT_FALSE(watch_batch_is_relevant(batch(RawEventKind::modify_metadata, present), settings));
  EXPECT_FALSE(watch_batch_is_relevant({}, settings));

  // Narrowing the events to deletions turns the create that was relevant above into an irrelevant
  // one.
  settings.events = nodes::dir_watcher::parse_watch_event_kinds("delete");
  EXPECT_FALSE(watch_batch_is_relevant(batch(RawEventKind::create, present), settings));
  // The file is still there, so this rename is not taken as a deletion and does not pass the
  // filter.
  EXPECT_FALSE(watch_batch_is_relevant(batch(RawEventKind::rename_any, present), settings));
  EXPECT_TRUE(watch_batch_is_relevant(batch(RawEventKind::rename_any, gone), settings));  // counts as delete
}

// The lane runs on a second thread while the test writes files and watches the event bus. Tests
// call start(), wait for a listening cycle, change the directory, then cancel or let a session
// fail, and collect the outcome through finish().
class DirectoryListening : public EngineTest {
 protected:
  // Both mode keys are set here and replace any value the caller gave, so each lane built with
  // this helper listens continuously. The properties go in the node's fourth argument, under
  // "props", and its configuration stays empty.
  static plan::NodePlan listener(Json props) {
    props["mode"] = "watch";
    props["submode"] = "continuo";
    return node("w", "dir_watcher", Json::object(), Json{{"props", std::move(props)}});
  }

  // Starts the lane task on a thread of its own; finish() joins it.
  void start(plan::LanePlan l) {
    // The lambda is mutable so that the plan it owns can be moved on into the task. result_ is
    // written on this thread without a lock.
    task_ = std::thread([this, l = std::move(l)]() mutable {
      result_ = run_bounded(rt_, run_lane_task(std::move(l), run_id_, token_, LaneBridgeEnds{}));
    });
  }
  Result<SessionNodeStats> finish() {
    // The join must come before the read: it orders the thread's write to result_ ahead of it. The
    // result is moved out, so this is called once per start().
    task_.join();
    return std::move(result_);
  }

  // Counts the starts of node w. The tests expect 1 when listening begins and two more for each
  // session completed, so waiting for 3, 5 or 7 means that one, two or three sessions are over and
  // listening has resumed.
  std::size_t listening_cycles() {
    std::size_t n = 0;
    for (auto& e : events_of_kind<monitor::NodeStarted>()) n += e.node_id == "w";
    return n;
  }
  std::vector<monitor::LaneSessionStarted> sessions() { return events_of_kind<monitor::LaneSessionStarted>(); }

  // The same key finds both the active watcher entry and the in-memory deduplication set of this
  // run's node w.
  std::string key() const { return format_node_key(run_id_, "w"); }

  TempDir dir;
  std::thread task_;
  Result<SessionNodeStats> result_ = SessionNodeStats{};
};

TEST_F(DirectoryListening, OneSessionPerRelevantBatch) {
  dir.write("before.csv", "x");  // present before listening: never reported
  start(lane("L", {listener({{"directory", dir.str()}, {"pattern", "*.csv"}, {"dedupMode", "path"}}),
                   node("c", "test_collector")},
             {edge("w", "output", "c", "input")}));
  // Files written before listening has begun are not reported, so the first write has to wait for
  // this.
  ASSERT_TRUE(eventually([&] { return listening_cycles() >= 1; }));
  EXPECT_TRUE(active_watchers().contains(key()));

  dir.write("a.csv", "1");
  // Waiting for the row alone would not do: the cycle count shows that listening has resumed, so
  // the next writes belong to a later session.
  ASSERT_TRUE(eventually([&] { return sink().rows_of("c").size() == 1 && listening_cycles() >= 3; }));
  dir.write("ignored.txt", "x");  // not the pattern: no session
  dir.write("a.csv", "2");        // seen in an earlier session: a session, but no row
  // Exactly two sessions, the second from rewriting a.csv, show that ignored.txt added none of its
  // own.
  ASSERT_TRUE(eventually([&] { return sessions().size() == 2 && listening_cycles() >= 5; }));
  dir.write("b.csv", "1");
  ASSERT_TRUE(eventually([&] { return sink().rows_of("c").size() == 2; }));
  // Cancelling after the third session has ended makes its statistics the final result.
  ASSERT_TRUE(eventually([&] { return sessions().size() == 3 && listening_cycles() >= 7; }));
  token_.cancel();
  auto r = finish();

  ASSERT_TRUE(r.ok()) << r.error();
  // The third session brought b.csv alone, so the count is 1; a total over all sessions would be
  // 2.
  EXPECT_EQ(r.value().at("c").rows_in, 1u);  // the last session's stats
  std::vector<plan::Row> rows = sink().rows_of("c");
  EXPECT_EQ(text_field(rows[0], "filename"), "a.csv");
  EXPECT_EQ(text_field(rows[0], "event"), "new");
  EXPECT_EQ(text_field(rows[1], "filename"), "b.csv");
  auto started = sessions();
  ASSERT_EQ(started.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(started[i].session, i + 1);
    EXPECT_EQ(started[i].node_id, "w");
    EXPECT_EQ(started[i].lane_id, "L");
    EXPECT_GE(started[i].group_size, 1u);
  }
  EXPECT_FALSE(active_watchers().contains(key()));
  // The in-memory set went with the listening period.
  auto store = nodes::dir_watcher::load_dedup_store(nodes::dir_watcher::DedupSettings{nodes::dir_watcher::DedupMode::path, std::nullopt}, key());
  // Loading under the same key now gives an empty set, although a.csv and b.csv had been seen
  // while listening.
  EXPECT_TRUE(store->seen.empty());
}

TEST_F(DirectoryListening, CancelledBeforeAnyEventEndsWithAnEmptySuccess) {
  start(lane("L", {listener({{"directory", dir.str()}}), node("c", "test_collector")}, {edge("w", "output", "c", "input")}));
  ASSERT_TRUE(eventually([&] { return listening_cycles() >= 1; }));
  // No file was written, so no session has statistics to return and the success carries an empty
  // map.
  token_.cancel();
  auto r = finish();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().empty());
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(active_watchers().contains(key()));
}

TEST_F(DirectoryListening, AFailedSessionEndsListening) {
  start(lane("L", {listener({{"directory", dir.str()}, {"debounceMs", "50"}}),
                   node("c", "test_failer", {{"message", "cannot load"}})},
             {edge("w", "output", "c", "input")}));
  ASSERT_TRUE(eventually([&] { return listening_cycles() >= 1; }));
  dir.write("a.csv", "1");
  // The token is not cancelled here: the join returns because the failed session ends the lane
  // task by itself.
  auto r = finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node c failed: cannot load");
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_FALSE(active_watchers().contains(key()));
}

// Each case fails before listening starts, so the lane task ends by itself and runs without
// start() and its thread.
TEST_F(DirectoryListening, SetUpFailuresRunNoSession) {
  struct Case {
    const char* name;
    Json props;
    plan::LaneVariables variables;
    std::string error;
  };
  plan::LaneVariables with_var;
  // This directory is never created. The variable therefore resolves, and the last case gets as
  // far as the watch call, whose system error becomes the message.
  with_var.emplace("inbox", plan::Value::string(dir.str() + "/missing"));
  const Case cases[] = {
      {"directory from the flow", {{"pathSource", "flow"}, {"directory", dir.str()}}, {},
       "dir_watcher w: in continuous listening the directory cannot come from the incoming flow: use a static path "
       "or a lane variable"},
      {"no directory", Json::object(), {}, "dir_watcher w: directory not configured"},
      {"lane variable not set", {{"pathSource", "lane_var"}, {"laneVarName", "inbox"}}, {},
       "dir_watcher w: lane variable 'inbox' is not set"},
      {"directory missing", {{"pathSource", "lane_var"}, {"laneVarName", "inbox"}}, with_var,
       "watch_subs: watch '" + dir.str() + "/missing': No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan::LanePlan l = lane("L", {listener(c.props), node("c", "test_collector")}, {edge("w", "output", "c", "input")});
    l.variables = c.variables;
    auto r = run_bounded(rt_, run_lane_task(std::move(l), run_id_, token_, LaneBridgeEnds{}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(active_watchers().contains(key()));
  }
  // Checked after the loop, because the event mark is not moved between cases and zero therefore
  // covers all of them.
  EXPECT_EQ(listening_cycles(), 0u);
  EXPECT_TRUE(sessions().empty());
}

}  // namespace
}  // namespace velmora::engine::test
