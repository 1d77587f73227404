#pragma once
// Keeps a dir_watcher from emitting a file twice. Each file about to be emitted becomes a key
// (its path; its path, modification time and size; or its content's SHA-256); a known key
// suppresses it. Known keys live in a process-wide registry per node key, or in a JSON state
// file. Keys found in a run are committed only by save_dedup_state, which the node calls once
// everything downstream of it has succeeded.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/termination_token.h"
#include "nodes/dir_watcher/dir_watcher_files.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"

namespace velmora::nodes::dir_watcher {

struct DedupSettings {
  DedupMode mode = DedupMode::none;
  std::optional<std::string> state_file;  // the file store's path; none: in memory
  std::string watched_directory;
};

struct DedupStore {
  DedupMode mode = DedupMode::none;
  std::string node_key;
  std::vector<std::string> added;  // keys first seen in this run, in order
  std::optional<std::string> state_file;
  std::unordered_set<std::string> seen;
  // Files left out of the deduplication and why, for the node to log as warnings.
  std::vector<std::string> warnings;
};

// The store of a node watching `directory`: the state file, when there is one, is taken
// relative to that directory unless its path is absolute.
DedupSettings dedup_settings_in(DedupMode mode, const std::optional<std::string>& dedup_file,
                                const std::string& directory);
// Loads the known keys: the state file's (a missing file is empty) or the registry's copy.
// The state file's missing folders are created here, before any row, so that saving it
// cannot fail for them after the rows went downstream (not when the watched directory
// itself is missing: such a run finds no file). A state file that is not a regular file is
// not read (a warning; the run starts empty). Reads files: call it off the runtime's threads.
Result<DedupStore> load_dedup_store(const DedupSettings& settings, const std::string& node_key);

// What keying one file gave: its key, or none (emitted without deduplication), with the
// reason as a warning when the file was not hashed.
struct FileKey {
  std::optional<std::string> key;
  std::optional<std::string> warning;
  bool stopped = false;  // the hashing gave up at a termination request
};
// The file's key under the mode. Only a regular file is hashed (a FIFO or a device, also
// behind a link, is not opened for reading); the hashing stops once `stop` is cancelled.
// Hashing reads the file: call it off the runtime's threads then.
FileKey file_dedup_key(DedupMode mode, const FileEntry& entry, const engine::TerminationToken* stop = nullptr);
// The key alone: none when there is no deduplication or the file cannot be hashed.
std::optional<std::string> dedup_key(DedupMode mode, const FileEntry& entry);
// file_dedup_key on the blocking pool under the hash mode, raced with the run's termination
// so that no read outlives a stop request: none when the run was terminated first. A warning
// is kept in the store.
asio::awaitable<std::optional<std::optional<std::string>>> key_for_emission(std::shared_ptr<DedupStore> store,
                                                                             FileEntry entry,
                                                                             engine::TerminationToken token);
// True when the file is to be emitted: no key, or a key not seen before (remembered now).
bool mark_key_seen(DedupStore& store, const std::optional<std::string>& key);
bool mark_file_seen(DedupStore& store, const FileEntry& entry);

// Commits the keys added in this run: into the registry, or by rewriting the state file.
Result<void> save_dedup_state(const DedupStore& store);
void forget_memory_dedup_set(const std::string& node_key);

// True when the store keeps a state file and the path names it (compared component by
// component) or one of the temporary files a save writes beside it. Neither is ever a file
// the node reports.
bool is_dedup_state_file(const std::optional<std::string>& state_file, const std::string& path);
// The same test on a file name alone.
bool is_state_file_name(std::string_view state_file_name, std::string_view name);

}  // namespace velmora::nodes::dir_watcher
