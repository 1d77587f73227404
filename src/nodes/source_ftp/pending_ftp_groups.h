#pragma once
// The group of stable remote files found by FTP polling for the next session's source_ftp,
// keyed by "{run id}::{node id}". Not swept at the end of a run: a group no session took waits
// until it is replaced.
#include <string>
#include <vector>

#include "connectors/remote_file_entry.h"
#include "engine/keyed_registry.h"

namespace velmora::nodes::source_ftp {

engine::KeyedRegistry<std::vector<connectors::RemoteFileEntry>>& pending_ftp_groups();

// The group stored for the node key, or an empty list.
std::vector<connectors::RemoteFileEntry> take_pending_ftp_files(const std::string& node_key);

}  // namespace velmora::nodes::source_ftp
