#pragma once
// Renaming (moving) and deleting one remote file, over FTP, FTPS or SFTP. The directories a
// move target needs are created first; their failures are ignored.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/ftp_resource.h"

namespace velmora::connectors {

// Errors: "Protocol '{}' not supported", the session texts, "FTP rename '{}' → '{}': {}",
// "SFTP rename '{}' → '{}': {}". Over SFTP an existing target file that the server will not
// overwrite is replaced, but only when the rename then goes through (sftp_rename_replacing);
// FTP moves never delete the target. An FTP target's folders are made as the path is written:
// a relative one from the login folder.
asio::awaitable<Result<void>> move_remote_file(FtpResource resource, std::string source, std::string target);
// Errors: the session texts, "FTP delete '{}': {}", "SFTP delete '{}': {}".
asio::awaitable<Result<void>> delete_remote_file(FtpResource resource, std::string path);

// The text before the last "/" of a target, unless that "/" is its first character.
std::optional<std::string> move_target_parent(const std::string& target);

// The blocking bodies.
Result<void> run_ftp_rename_task(FtpResource resource, std::string source, std::string target);
Result<void> run_sftp_rename_task(FtpResource resource, std::string source, std::string target,
                                  std::optional<std::string> parent);
Result<void> run_ftp_delete_task(FtpResource resource, std::string path);
Result<void> run_sftp_delete_task(FtpResource resource, std::string path);

}  // namespace velmora::connectors
