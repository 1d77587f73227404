#pragma once
// One entry of a remote directory listing (FTP, FTPS or SFTP), directories included: the
// callers decide what to keep.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::connectors {

struct RemoteFileEntry {
  std::string name;
  std::string path;
  std::optional<std::string> modified_at;  // as the server wrote it; absent when not given
  std::uint64_t size = 0;
  bool is_dir = false;

  bool operator==(const RemoteFileEntry&) const = default;
};

}  // namespace velmora::connectors
