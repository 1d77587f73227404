#pragma once
// Directory listening: a lane whose dir_watcher listens continuously runs one session per
// batch of file-system events that concerns that node.
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/lane_session.h"
#include "nodes/dir_watcher/watch_registries.h"
#include "engine/listening_session.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"

namespace velmora::nodes::dir_watcher {

// Runs one session of the lane per relevant batch until the token is cancelled or a session
// fails; the result is the last session's (an empty success when none ran). Set-up failures
// end it before any session.
asio::awaitable<Result<engine::SessionNodeStats>> run_directory_listening(engine::ListeningLane listening);

// True as soon as one change of the batch concerns the node: not its state file, a name
// matching the pattern, and a wanted kind (a "rename" of a path that is gone counts as
// "delete"). Examines the file system for renames.
bool watch_batch_is_relevant(const std::vector<RawFileEvent>& batch, const DirWatcherListeningSettings& settings);

}  // namespace velmora::nodes::dir_watcher
