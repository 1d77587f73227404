#include "nodes/source_ftp/pending_ftp_groups.h"

namespace velmora::nodes::source_ftp {

// Never destroyed: late tasks may still reach it while the process exits.
engine::KeyedRegistry<std::vector<connectors::RemoteFileEntry>>& pending_ftp_groups() {
  static auto* registry = new engine::KeyedRegistry<std::vector<connectors::RemoteFileEntry>>();
  return *registry;
}

std::vector<connectors::RemoteFileEntry> take_pending_ftp_files(const std::string& node_key) {
  return pending_ftp_groups().take(node_key).value_or(std::vector<connectors::RemoteFileEntry>{});
}

}  // namespace velmora::nodes::source_ftp
