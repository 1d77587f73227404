#pragma once
// FTP polling of a listening lane: a remote file is read once two successive checks have seen
// it unchanged and no session has recorded it as fetched; each group of such files starts one
// session of the lane.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/remote_file_entry.h"
#include "engine/lane_session.h"
#include "engine/listening_session.h"
#include "nodes/source_ftp/source_ftp_settings.h"
#include "plan/node_spec.h"

namespace velmora::nodes::source_ftp {

struct SeenRemoteFile {
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
};

// What the previous checks saw, by remote path.
using FtpChangeSnapshot = std::unordered_map<std::string, SeenRemoteFile>;

// The part of a check after the listing: updates the snapshot from the listing and returns
// the files that are ready, in `file_order`, at most `max_files` of them when that is not 0.
std::vector<connectors::RemoteFileEntry> select_stable_files(FtpChangeSnapshot& snapshot,
                                                             const std::vector<connectors::RemoteFileEntry>& listing,
                                                             const std::unordered_set<std::string>& fetched_keys,
                                                             std::string_view file_order, std::uint64_t max_files);

// One check: settings, resource, listing, fetch state, then select_stable_files.
asio::awaitable<Result<std::vector<connectors::RemoteFileEntry>>> check_ftp_changes(plan::NodeSpec spec,
                                                                                    std::string node_id,
                                                                                    FtpChangeSnapshot* snapshot);

// Runs one session of the lane per ready group until the token is cancelled or a session
// fails; the result is the last session's (an empty success when none ran).
asio::awaitable<Result<engine::SessionNodeStats>> run_ftp_polling(engine::ListeningLane listening);

}  // namespace velmora::nodes::source_ftp
