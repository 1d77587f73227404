// The inotify watcher: events with their paths, moves joined into one event or split when
// they leave the tree, new sub-directories of a recursive watch, and a clean stop.
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "nodes/dir_watcher/fs_watcher.h"
#include "support/temp_dir.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;
using velmora::test::TempDir;

class Recorder {
 public:
  FsWatchCallback callback() {
    return [this](FsWatchMessage m) {
      std::lock_guard lock(mutex_);
      if (m.event) events_.push_back(std::move(*m.event));
      changed_.notify_all();
    };
  }
  // Waits (bounded) until an event of that kind with those paths has arrived.
  bool wait_for(RawEventKind kind, std::vector<std::string> paths) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const RawFileEvent& e : events_) {
        if (e.kind == kind && e.paths == paths) return true;
      }
      return false;
    });
  }
  std::vector<RawFileEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RawFileEvent> events_;
};

std::size_t count_kind(const std::vector<RawFileEvent>& events, RawEventKind kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const RawFileEvent& e) { return e.kind == kind; }));
}

TEST(FsWatcher, ReportsChangesWithTheirPaths) {
  TempDir dir, outside;
  Recorder rec;
  auto watcher = FsWatcher::create(rec.callback());
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir.str(), false).ok());

  const std::string a = dir.write("a.csv", "1");
  EXPECT_TRUE(rec.wait_for(RawEventKind::create, {a}));
  EXPECT_TRUE(rec.wait_for(RawEventKind::modify_data, {a}));
  const std::string b = (dir.path() / "b.csv").string();
  fs::rename(a, b);
  EXPECT_TRUE(rec.wait_for(RawEventKind::rename_both, {a, b}));
  const std::string away = (outside.path() / "b.csv").string();
  fs::rename(b, away);
  EXPECT_TRUE(rec.wait_for(RawEventKind::rename_from, {b}));
  const std::string back = (dir.path() / "back.csv").string();
  fs::rename(away, back);
  EXPECT_TRUE(rec.wait_for(RawEventKind::rename_to, {back}));
  fs::remove(back);
  EXPECT_TRUE(rec.wait_for(RawEventKind::remove, {back}));
  // A move within the tree is one event, never its halves as well.
  EXPECT_EQ(count_kind(rec.events(), RawEventKind::rename_from), 1u);
  EXPECT_EQ(count_kind(rec.events(), RawEventKind::rename_to), 1u);

  // Not recursive: a new sub-directory is reported, its contents are not.
  fs::create_directory(dir.path() / "sub");
  EXPECT_TRUE(rec.wait_for(RawEventKind::create, {(dir.path() / "sub").string()}));
  dir.write("sub/inner.csv", "x");
  const std::string marker = dir.write("marker", "x");
  EXPECT_TRUE(rec.wait_for(RawEventKind::create, {marker}));
  for (const RawFileEvent& e : rec.events()) EXPECT_EQ(e.paths[0].find("inner"), std::string::npos);

  watcher->reset();  // stops the thread; nothing arrives afterwards
  std::size_t seen = rec.events().size();
  dir.write("late.csv", "x");
  EXPECT_EQ(rec.events().size(), seen);
}

TEST(FsWatcher, RecursiveWatchFollowsNewDirectories) {
  TempDir dir;
  dir.write("old/existing.csv", "x");
  Recorder rec;
  auto watcher = FsWatcher::create(rec.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.str(), true).ok());

  const std::string in_old = dir.write("old/new.csv", "x");
  EXPECT_TRUE(rec.wait_for(RawEventKind::create, {in_old}));
  const std::string deep = dir.write("fresh/deeper/file.csv", "x");
  EXPECT_TRUE(rec.wait_for(RawEventKind::create, {deep}));
  // A watched directory moved within the tree keeps reporting under its new name.
  fs::rename(dir.path() / "old", dir.path() / "moved");
  const std::string after = dir.write("moved/after.csv", "x");
  EXPECT_TRUE(rec.wait_for(RawEventKind::create, {after}));
}

TEST(FsWatcher, WatchingAMissingDirectoryFails) {
  TempDir dir;
  Recorder rec;
  auto watcher = FsWatcher::create(rec.callback());
  ASSERT_TRUE(watcher);
  Result<void> r = (*watcher)->watch((dir.path() / "missing").string(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::nodes::dir_watcher
