#pragma once
// The file-system change notifier: inotify read on a thread of its own, which hands every
// event (or error notification) to a callback. Sub-directories of a recursive watch are
// watched as they appear; the two halves of a move within the watched tree are joined by
// their cookie into one event. Destroying the watcher stops its thread; no callback runs
// after the destructor has returned.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "nodes/dir_watcher/watch_registries.h"

namespace velmora::nodes::dir_watcher {

// An event, or (event empty) an error the notifier reported, such as a lost queue.
struct FsWatchMessage {
  std::optional<RawFileEvent> event;
  std::string error;
};

// Called on the watcher's own thread; it must not block.
using FsWatchCallback = std::function<void(FsWatchMessage)>;

class FsWatcher {
 public:
  // The error text is the system's.
  static Result<std::unique_ptr<FsWatcher>> create(FsWatchCallback callback);
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches the path (and, when recursive, every directory below it, now and later).
  // Only a failure on the path itself is an error.
  Result<void> watch(const std::string& path, bool recursive);

  struct Impl;

 private:
  explicit FsWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::nodes::dir_watcher
