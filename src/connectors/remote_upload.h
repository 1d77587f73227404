#pragma once
// Putting one file's bytes on an FTP, FTPS or SFTP server for the FTP sink, with the services
// it uses around the upload: the SFTP existence probe and the default content mode.
//
// An atomic upload writes under a temporary name beside the target (remote_temporary_name:
// "/out/day.csv.3f9c0a1b2c3d4e5f.tmp") and renames it; over SFTP it is created exclusively.
// When the rename fails the temporary file stays, named in the error, and the target is as it
// was.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "monitor/node_events.h"

namespace velmora::connectors {

struct UploadOptions {
  bool create_dirs = false;
  bool atomic = false;  // ignored when appending
  bool append = false;
  std::optional<std::uint32_t> permissions;  // file mode, written in octal in commands and warnings
};

struct UploadOutcome {
  std::uint64_t bytes = 0;            // always the length of the data
  std::vector<std::string> warnings;  // in the order they arose; never a failure
};

// Errors: "Protocol '{}' not supported", the session texts, "FTP append '{}': {}",
// "FTP put '{}': {}", "FTP rename '{}' → '{}': {}", "SFTP open '{}' for append: {}",
// "SFTP seek: {}", "SFTP create '{}': {}", "SFTP write: {}", "SFTP rename '{}' → '{}': {}".
// Warnings: "permissions {} not applied (SITE CHMOD): {}" (FTP), "permissions {} not applied: {}"
// (SFTP).
asio::awaitable<Result<UploadOutcome>> upload_remote_file(FtpResource resource, std::string path, std::string data,
                                                          UploadOptions options);

// The blocking bodies (the temporary name is chosen by the caller; empty: none).
Result<UploadOutcome> run_ftp_upload_task(FtpResource resource, std::string path, std::string data,
                                          UploadOptions options, std::string temporary);
Result<UploadOutcome> run_sftp_upload_task(FtpResource resource, std::string path, std::string data,
                                           UploadOptions options, std::string temporary);

// Which candidate paths exist on an SFTP server: path -> size (0 when the server sends none)
// for a successful stat, nothing for a failed one. In write mode "new" the probe stops after
// the first absent candidate. Errors: the texts of open_ssh_session, "SFTP init: {}".
using ProbeResult = std::map<std::string, std::optional<std::uint64_t>>;
Result<ProbeResult> run_sftp_probe_task(FtpResource resource, std::vector<std::string> candidates,
                                        std::string write_mode);
asio::awaitable<Result<ProbeResult>> probe_sftp_paths(FtpResource resource, std::vector<std::string> candidates,
                                                      std::string write_mode);

// The bytes of a text the sink serialised, in its `encoding` setting; a failure handed in is
// passed on. UTF-16 ("utf-16", "utf-16le") gets the byte-order mark FF FE in front. Characters
// the encoding cannot hold become "?" and are reported once as a warn NodeLog on the panel:
// "{} character(s) cannot be written in {} and were replaced with '?'".
Result<std::string> encode_upload_text(Result<std::string> text, const std::string& encoding,
                                       const monitor::NodeEventSource& source);

// The sink's content mode when `writeMode2` is empty and `writeMode` names none: "rows".
std::string default_content_mode();

}  // namespace velmora::connectors
