#pragma once
// Which file a row goes to and what that file is called: partition keys, the file-name
// template, and the settling of the final name (numbered names, refusal, missing folders).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "nodes/sink_file/sink_file_settings.h"
#include "plan/row.h"

namespace velmora::nodes::sink_file {

// Letters and numbers (any script), space, "-", ".", "=" and "_" stay, every other character
// becomes "_"; then trimmed, each ".." (left to right) made "_", and an empty result "_empty".
std::string sanitize_partition_value(std::string_view value);

// The key of a date partition from the field's text, or nullopt when no accepted form reads it.
std::optional<std::string> date_partition_key(std::string_view text, const std::string& date_format);

// The key of the row for field and date partitions (the row as received); `unknown_date`
// is set when a date partition sends the row to "_unknown".
std::string row_partition_key(const PartitionMode& mode, const plan::Row& row, bool& unknown_date);

// ${date}, ${datetime} (the node's start, local), ${uuid} (new each call) and the key
// (${partition}, else before the file name's first "."), in that order. ${seq} stays for
// settle_sink_path.
std::string expand_file_name_template(std::string_view path, const std::string* key,
                                      const datetime::LocalDateTime& started_at);

// A final name and whether this writer already created it (empty) to hold it against other
// writers; the creator removes it again when the file is not completed.
struct SettledPath {
  std::string path;
  bool reserved = false;
};

// ${seq}: the first number whose name can be created exclusively (up to 999999, taken as is
// there). Mode "new": the path or its first free numbered name (1..9999), created exclusively;
// "error": the path, created exclusively, or "file '{}' already exists (write mode 'error')".
// Missing parent folders are created ("cannot create folder '{}': {}").
Result<SettledPath> settle_sink_path(const std::string& path, WriteMode mode);

}  // namespace velmora::nodes::sink_file
