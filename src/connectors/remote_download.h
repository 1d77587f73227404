#pragma once
// Downloading one remote file whole into memory, over FTP, FTPS or SFTP.
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/ftp_resource.h"

namespace velmora::connectors {

// The file's bytes. Errors: "Protocol '{}' not supported", the texts of open_ftp_session,
// "FTP retr '{}': {}", "FTP read: {}", "FTP finalize: {}", the texts of open_ssh_session,
// "SFTP init: {}", "SFTP open '{}': {}", "SFTP read: {}", or the runtime's text for a blocking
// task that ended without a result.
asio::awaitable<Result<std::string>> download_remote_file(FtpResource resource, std::string path);

// The blocking bodies.
Result<std::string> run_ftp_read_task(FtpResource resource, std::string path);
Result<std::string> run_sftp_read_task(FtpResource resource, std::string path);

}  // namespace velmora::connectors
