#pragma once
// The fetch state of a continuously fetching source_ftp node: the keys of the remote files it
// has already handled, kept in one JSON file per node so that they survive restarts. The
// lane's polling reads it at every check; the node adds to it once a session's downstream
// nodes have succeeded.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "connectors/remote_file_entry.h"

namespace velmora::nodes::source_ftp {

using FetchState = std::unordered_set<std::string>;

// "{path}|{size}|{modified}" (empty modified when unknown): a file whose size or
// modification time changes counts as a new file.
std::string format_fetch_key(const connectors::RemoteFileEntry& entry);

// The state file setting when absolute; otherwise a file in {HOME}/.velmora/ftp-state
// (USERPROFILE, then the current folder, when HOME is unset): the setting as given, or, when
// it is empty, "{node id}.json" with every character other than a letter, a digit or "-"
// made "_".
std::string resolve_fetch_state_path(std::string_view state_file, std::string_view node_id);

// A file that does not exist is the empty state; any other failure to read it (a path that is
// not a regular file included: a FIFO or a device is never read), or a content that is not a
// JSON array of strings, is an error.
Result<FetchState> load_fetch_state(const std::string& path);

// Adds the keys to what the file holds now and writes the whole set back, sorted by bytes,
// through a uniquely named temporary file renamed over it. Saves of nodes sharing one file
// are serialised by an exclusive lock on the file's folder, so none loses another's keys.
// Blocking.
Result<void> save_fetch_state(const std::string& path, const std::vector<std::string>& keys);

}  // namespace velmora::nodes::source_ftp
