#pragma once
// Connection settings of an FTP, FTPS or SFTP resource, read once per node run and handed by
// value to every remote-file operation.
#include <cstdint>
#include <optional>
#include <string>

#include "plan/node_spec.h"

namespace velmora::connectors {

struct FtpResource {
  std::uint64_t connect_timeout = 30;  // seconds; SSH only (TCP connect and socket time limits)
  std::string protocol = "sftp";       // "ftp", "ftps" or "sftp", compared exactly
  std::string host = "localhost";
  std::string user;
  std::optional<std::string> password;  // also the passphrase of an SSH private key
  std::optional<std::string> key_path;
  std::string auth_type = "password";  // exactly "key" selects SSH key authentication
  std::uint16_t port = 22;
};

// Never fails: a missing or unreadable member takes its default. Text members are trimmed and
// secret references resolved (secret-bearing values registered for masking).
FtpResource read_ftp_resource(const plan::NodeSpec& spec);

}  // namespace velmora::connectors
