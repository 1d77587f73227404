#pragma once
// Listing one remote directory, or the tree below it (at most 32 levels down), over FTP, FTPS
// or SFTP. Directories are returned as entries like files; links are never entered.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "connectors/remote_file_entry.h"

namespace velmora::connectors {

// One session for the whole walk. A directory below the start that the server refuses to list
// is left out; the start directory failing, or a failed connection or transfer at any depth,
// fails the call ("FTP list '{}': {}" or "SFTP readdir '{}': {}", naming that directory). With
// a pattern only entries whose name matches it are returned, but every subdirectory is entered.
asio::awaitable<Result<std::vector<RemoteFileEntry>>> list_remote_files(FtpResource resource, std::string folder,
                                                                        std::optional<std::string> pattern,
                                                                        bool recursive);

// The blocking bodies of both roads (FTP on the blocking pool as well: the client blocks).
Result<std::vector<RemoteFileEntry>> run_ftp_list_task(FtpResource resource, std::string folder,
                                                       std::optional<std::string> pattern, bool recursive);
Result<std::vector<RemoteFileEntry>> run_sftp_list_task(FtpResource resource, std::string folder,
                                                        std::optional<std::string> pattern, bool recursive);

}  // namespace velmora::connectors
