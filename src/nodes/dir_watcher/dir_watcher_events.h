#pragma once
// One batch of file-system events turned into dir_watcher rows: the events become changes,
// the node's settings select among them, the selected files may be given time to stop
// changing, and each change is emitted as a row, deduplicated and up to the limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "nodes/dir_watcher/watch_registries.h"
#include "engine/port_channel.h"
#include "engine/termination_token.h"
#include "nodes/dir_watcher/dir_watcher_dedup.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"

namespace velmora::nodes::dir_watcher {

struct WatchChange {
  std::string path;
  ChangeKind kind = ChangeKind::created;
  std::optional<std::string> old_path;
  friend bool operator==(const WatchChange&, const WatchChange&) = default;
};

// Appends the changes one raw event stands for (none for kinds that change no file).
void translate_watch_event(const RawFileEvent& event, std::vector<WatchChange>& out);

struct DirWatchFilter {
  std::string pattern = "*";
  ChangeKindSet events = ChangeKindSet::all();
  std::uint64_t min_size = 0;
  std::uint64_t max_age_min = 0;
  std::uint64_t limit = 0;
  std::uint64_t stability_ms = 0;
  // How long files may keep changing before they are emitted anyway.
  std::chrono::milliseconds stability_cap = std::chrono::minutes(5);
};

struct DirWatchOutcome {
  std::uint64_t emitted = 0;
  std::uint64_t still_changing = 0;  // files emitted while still changing at the cap
};

// Emits the batch's rows on the output, which is closed on return. Waits between stability
// rounds end early when the run is terminated; present files are then not emitted.
asio::awaitable<DirWatchOutcome> run_dir_watcher(std::vector<RawFileEvent> events, DirWatchFilter filter,
                                                 std::shared_ptr<DedupStore> store, engine::PortSender output,
                                                 engine::TerminationToken token);

}  // namespace velmora::nodes::dir_watcher
