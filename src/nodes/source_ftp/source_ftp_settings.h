#pragma once
// What a source_ftp node reads from its props, shared by the node body and the lane's
// continuous FTP polling: the validated settings, the order of a remote listing and the file
// fields stamped on every row read from a fetched file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/remote_file_entry.h"
#include "formats/file_format_spec.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::source_ftp {

struct SourceFtpSettings {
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
};

// Validates in a fixed order and reports the first problem only: format, compression,
// archive directory, error directory.
Result<SourceFtpSettings> read_source_ftp_settings(const plan::NodeSpec& spec);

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
