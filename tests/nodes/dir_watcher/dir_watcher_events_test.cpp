// One batch of raw events turned into rows: the first change of a path decides, files that
// are gone are reported from their path, the stability wait, deduplication and the limit.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runtime_fixture.h"
#include "nodes/dir_watcher/dir_watcher_events.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;
using velmora::test::TempDir;

// What one run leaves behind: the counters it returned and the rows it sent, in sending order.
struct Emitted {
  DirWatchOutcome outcome;
  std::vector<plan::Row> rows;
};

// A missing field and a Null one both give "<null>", so an expectation of that text does not prove
// that the field is there.
std::string text(const plan::Row& row, std::string_view name) {
  const plan::Value* v = plan::get_row_field(row, name);
  return v && !v->is_null() ? plan::value_to_text(*v) : "<null>";
}

class DirWatchEvents : public engine::test::RuntimeFixture {
 protected:
  // Runs one batch to its end and collects the rows. By default each call gets its own store and
  // token, so nothing is remembered between calls; a test about deduplication or termination
  // passes its own.
  Emitted process(std::vector<RawFileEvent> events, DirWatchFilter filter,
                  std::shared_ptr<DedupStore> store = std::make_shared<DedupStore>(),
                  engine::TerminationToken token = engine::TerminationToken()) {
    // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
    // kept in the coroutine's frame, whereas captures would live in the temporary lambda object.
    return run([](std::vector<RawFileEvent> events, DirWatchFilter filter, std::shared_ptr<DedupStore> store,
                  engine::TerminationToken token) -> asio::awaitable<Emitted> {
      // Nothing is received until the watcher has finished, so the rows of a test have to fit in
      // the channel's capacity.
      auto [sender, receiver] = engine::PortChannel::create(engine::port_capacity);
      Emitted out;
      // The sender is moved in, so no sender is left here to hold the channel open, and the
      // receive loop can end once the buffered rows are read.
      out.outcome = co_await run_dir_watcher(std::move(events), std::move(filter), std::move(store),
                                             std::move(sender), std::move(token));
      while (std::optional<plan::Row> row = co_await receiver.receive()) out.rows.push_back(std::move(*row));
      co_return out;
    }(std::move(events), std::move(filter), std::move(store), std::move(token)));
  }

  // Only forms the name; a path that was never passed to write stands for a file that is gone.
  std::string path(std::string_view name) const { return (dir.path() / std::string(name)).string(); }
  std::string write(std::string_view name, std::string_view content = "x") const { return dir.write(name, content); }

  TempDir dir;
};

// Eight events give four rows. kept.csv appears three times and is reported once, as new.
// brief.csv stays new although a removal follows, and with no file on disk its size and time are
// Null. A rename with only the old name known becomes a delete.
TEST_F(DirWatchEvents, FirstChangeOfAPathDecides) {
  write("kept.csv");
  write("renamed.csv");
  const std::vector<RawFileEvent> events = {
      {RawEventKind::create, {path("kept.csv")}},
      {RawEventKind::modify_data, {path("kept.csv")}},
      {RawEventKind::create, {path("brief.csv")}},  // created and deleted within the batch
      {RawEventKind::remove, {path("brief.csv")}},
      {RawEventKind::rename_from, {path("before.csv")}},
      {RawEventKind::rename_both, {path("old.csv"), path("renamed.csv")}},
      {RawEventKind::modify_metadata, {path("kept.csv")}},
      {RawEventKind::create, {path("skipped.txt")}},
  };
  DirWatchFilter filter;
  // Upper case on purpose: the files end in .csv, so the pattern has to match without regard to
  // case.
  filter.pattern = "*.CSV";
  Emitted e = process(events, filter);
  ASSERT_EQ(e.rows.size(), 4u);
  EXPECT_EQ(e.outcome.emitted, 4u);
  EXPECT_EQ(text(e.rows[0], "path"), path("kept.csv"));
  EXPECT_EQ(text(e.rows[0], "event"), "new");
  EXPECT_EQ(text(e.rows[0], "size"), "1");
  EXPECT_EQ(text(e.rows[0], "old_path"), "<null>");
  EXPECT_EQ(text(e.rows[1], "path"), path("brief.csv"));
  EXPECT_EQ(text(e.rows[1], "event"), "new");
  EXPECT_EQ(text(e.rows[1], "size"), "<null>");
  EXPECT_EQ(text(e.rows[1], "modified_at"), "<null>");
  EXPECT_EQ(text(e.rows[2], "event"), "delete");
  EXPECT_EQ(text(e.rows[2], "filename"), "before.csv");
  EXPECT_EQ(text(e.rows[3], "event"), "rename");
  EXPECT_EQ(text(e.rows[3], "old_path"), path("old.csv"));
  EXPECT_EQ(e.rows[3].size(), 9u);
}

TEST_F(DirWatchEvents, KindsSizesAndStateFileSelect) {
  write("big.csv", "0123456789");
  write("small.csv", "1");
  write(".velmora_dw_state.json", "[]");
  auto store = std::make_shared<DedupStore>();
  // Tells the run which file is its own. Events for that file and for the temporary name beside it
  // must not become rows.
  store->state_file = path(".velmora_dw_state.json");
  const std::vector<RawFileEvent> events = {
      {RawEventKind::rename_any, {path("gone.csv")}},  // a rename of a missing file is a delete
      {RawEventKind::create, {path("big.csv")}},
      {RawEventKind::create, {path("small.csv")}},
      {RawEventKind::modify_data, {path(".velmora_dw_state.json")}},
      {RawEventKind::create, {path(".velmora_dw_state.Ab12Cd.tmp")}},
  };
  DirWatchFilter deletes;
  deletes.events = parse_watch_event_kinds("delete");
  Emitted only_deletes = process(events, deletes, store);
  ASSERT_EQ(only_deletes.rows.size(), 1u);
  EXPECT_EQ(text(only_deletes.rows[0], "event"), "delete");
  EXPECT_EQ(text(only_deletes.rows[0], "path"), path("gone.csv"));

  DirWatchFilter sized;
  // The limit applies only to files whose size is known: big.csv has 10 bytes and stays, small.csv
  // has 1 and goes, and gone.csv has none and is kept.
  sized.min_size = 5;
  // gone.csv was already emitted through this same store and comes again, so a store left in its
  // default mode holds nothing back.
  Emitted big_only = process(events, sized, store);
  ASSERT_EQ(big_only.rows.size(), 2u);  // the gone file and big.csv; never the state file
  EXPECT_EQ(text(big_only.rows[1], "filename"), "big.csv");
}

// A single event may name several paths, and each one is treated as a candidate of its own.
TEST_F(DirWatchEvents, LimitAndDeduplication) {
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) write(name, "same");
  std::vector<RawFileEvent> events = {{RawEventKind::create, {path("a.csv"), path("b.csv"), path("c.csv")}}};

  DirWatchFilter limited;
  limited.limit = 1;
  EXPECT_EQ(process(events, limited).rows.size(), 1u);

  auto store = std::make_shared<DedupStore>();
  store->mode = DedupMode::hash;
  Emitted hashed = process(events, DirWatchFilter{}, store);
  ASSERT_EQ(hashed.rows.size(), 1u);  // the copies have the same content
  EXPECT_EQ(store->added.size(), 1u);
  store->mode = DedupMode::path;
  // Removes what the hash run added, so that the path runs start without it.
  store->added.clear();
  EXPECT_EQ(process(events, DirWatchFilter{}, store).rows.size(), 3u);
  // The same call again with the same store: the three paths recorded by the line above now
  // suppress every row.
  EXPECT_EQ(process(events, DirWatchFilter{}, store).rows.size(), 0u);
}

TEST_F(DirWatchEvents, StabilityWaitDropsVanishedFiles) {
  write("stays.csv");
  write("vanishes.csv");
  std::vector<RawFileEvent> events = {{RawEventKind::create, {path("stays.csv"), path("vanishes.csv")}}};
  DirWatchFilter filter;
  // Long enough for the other thread to notice the pause and delete the file before the second
  // look.
  filter.stability_ms = 500;
  // The pause before the files are looked at again races the run's termination: a waiter on
  // the token means the pause has begun.
  engine::TerminationToken token;
  // The thread watches the test's token while process works on a copy, so the copies have to share
  // one waiter count.
  std::thread remover([&] {
    EXPECT_TRUE(velmora::test::eventually([&] { return token.waiter_count() == 1; }));
    fs::remove(path("vanishes.csv"));
  });
  Emitted e = process(events, filter, std::make_shared<DedupStore>(), token);
  // Joined before the first ASSERT, which may return from the test; destroying a thread that is
  // still joinable ends the program.
  remover.join();
  ASSERT_EQ(e.rows.size(), 1u);
  EXPECT_EQ(text(e.rows[0], "filename"), "stays.csv");
  // A file that vanished is dropped, not counted as one that kept changing.
  EXPECT_EQ(e.outcome.still_changing, 0u);
}

TEST_F(DirWatchEvents, GrowingFileIsEmittedAtTheCap) {
  write("growing.csv");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(path("growing.csv"), std::ios::app);
    while (!done) {
      // Flushed on each round, so that the growth reaches the file and does not sit in the
      // stream's buffer.
      out << "more" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Each pause must see a write: on a loaded machine the writer can miss a short one, and the
  // file then looks settled. Two long pauses reach the cap.
  DirWatchFilter filter;
  filter.stability_ms = 250;
  filter.stability_cap = std::chrono::milliseconds(500);
  Emitted e = process({{RawEventKind::create, {path("growing.csv")}}}, filter);
  // Has to come before the join, because the writer loops until it sees the flag.
  done = true;
  writer.join();
  ASSERT_EQ(e.rows.size(), 1u);
  // Reaching the cap does not lose the file: its row is sent and this counter records that it had
  // not settled.
  EXPECT_EQ(e.outcome.still_changing, 1u);
}

TEST_F(DirWatchEvents, TerminationDuringTheWaitKeepsOnlyGoneFiles) {
  write("present.csv");
  engine::TerminationToken token;
  token.cancel();
  DirWatchFilter filter;
  filter.stability_ms = 60'000;
  Emitted e = process({{RawEventKind::create, {path("present.csv")}}, {RawEventKind::remove, {path("old.csv")}}},
                      filter, std::make_shared<DedupStore>(), token);
  ASSERT_EQ(e.rows.size(), 1u);
  EXPECT_EQ(text(e.rows[0], "event"), "delete");
}

}  // namespace
}  // namespace velmora::nodes::dir_watcher
