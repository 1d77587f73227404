#include "connectors/remote_protocol.h"

#include <fmt/format.h>

namespace velmora::connectors {

Result<RemoteProtocol> remote_protocol(const FtpResource& resource) {
  if (resource.protocol == "ftp" || resource.protocol == "ftps") return RemoteProtocol::Ftp;
  if (resource.protocol == "sftp") return RemoteProtocol::Sftp;
  return make_error(fmt::format("Protocol '{}' not supported", resource.protocol));
}

}  // namespace velmora::connectors
