#pragma once
// What a source_ftp node reads from its settings, shared by the node body and the lane's
// continuous FTP polling: the validated settings, the order of a remote listing and the file
// fields stamped on every row read from a fetched file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "connectors/remote_file_entry.h"
#include "formats/file_format_spec.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::source_ftp {

// The reason given when the node has no connection to read from.
inline constexpr std::string_view kNoFtpResource = "no FTP resource configured (select a connection in the node panel)";

struct SourceFtpSettings {
  connectors::FtpResource resource;  // with a non-zero `connectTimeout` prop over the resource's own
  std::string remote_path = "/";
  std::string file_format = "csv";  // ASCII lower case
  std::string encoding = "utf-8";   // of "raw" files; the reader formats carry their own
  std::string compression = "none";
  std::string file_order = "name_asc";
  std::string after_fetch = "leave";
  std::string archive_path;
  std::string on_file_error = "skip";
  std::string error_path;
  std::optional<std::string> file_pattern;
  std::uint64_t poll_interval = 30;  // seconds, at least 5
  std::uint64_t max_files = 0;       // 0: no limit
  bool recursive = false;
  bool list_files = false;  // outputMode "list_files": one row per listed entry, no content
  bool watch = false;       // fetchMode "watch"
  bool continuous = false;  // fetchMode "continuous"
  std::string state_file;   // `stateFile`; empty: a file named after the node
  // The file reader's settings when files are read through one (neither "raw" nor list
  // mode; none otherwise). Refused ("invalid fields schema: …") for declared fields it cannot
  // read: the node reports that after the refusals of the reader itself, and the polling of a
  // listening lane, which reads no file, never looks at it.
  Result<std::shared_ptr<const formats::FileFormatSpec>> reader_format =
      std::shared_ptr<const formats::FileFormatSpec>();
};

// Validates in a fixed order and reports the first problem only: resource, format,
// compression, archive directory, error directory.
Result<SourceFtpSettings> read_source_ftp_settings(const plan::NodeSpec& spec);

// Seconds between checks: an unsigned `pollInterval` prop, 30 otherwise, never below 5.
std::uint64_t read_poll_interval(const plan::NodeSpec& spec);

// The file reader's settings for the chosen format, from the node's props. Field declarations
// apply to the delimited and spreadsheet formats only and are dropped for the others; a name
// the reader does not know gives "format '{}' is not available".
Result<formats::FileFormatSpec> read_ftp_file_format(const plan::NodeSpec& spec, std::string_view format);

// Stable sort by the order text (exact, case-sensitive): "name_desc", "date_asc",
// "date_desc", "size_asc"; anything else is "name_asc". Names compare as full paths, byte by
// byte; entries without a modification time come last in both date orders.
void sort_remote_files(std::vector<connectors::RemoteFileEntry>& entries, std::string_view file_order);

// Sets _filename, _filepath, _filesize and _modified_at (Null when unknown), each replacing a
// field of that name in place.
void add_file_info_fields(plan::Row& row, std::string_view file_name, const connectors::RemoteFileEntry& entry);

}  // namespace velmora::nodes::source_ftp
