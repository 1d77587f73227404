#pragma once
// The file a sink_ftp node puts on the server, built whole in memory: the remote path and the
// names derived from the settings, the byte layout of every format (CSV, TSV, JSON array,
// JSON Lines, XML, an xlsx workbook, or one field's content), and the compression.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "plan/row.h"

namespace velmora::nodes::sink_ftp {

struct RecordWriterOptions {
  std::string format;             // csv, tsv, json, jsonl, xml (excel is built apart)
  std::string line_ending = "\n";
  std::string raw_field = "content";
  char32_t delimiter = U',';
  char32_t quote = U'"';
  bool write_header = true;
  bool pretty_json = false;
  bool json_lines = false;
  bool raw_base64 = false;
};

// The first row's field names sorted by their bytes; empty without rows.
std::vector<std::string> collect_record_columns(const std::vector<plan::Row>& rows);

// csv, tsv, json (array or, with json_lines, JSON Lines), jsonl and xml. Error:
// "non-UTF-8 content: {}".
Result<std::string> write_remote_records(const std::vector<plan::Row>& rows, const RecordWriterOptions& options);

// One worksheet ("Sheet1"), the header in row 0 when asked. Errors: "xlsx header: {}",
// "xlsx cell: {}", "xlsx save: {}".
Result<std::string> build_xlsx_payload(const std::vector<plan::Row>& rows, bool write_header);

// The raw field of each row: its text and a line ending, or its base64 content decoded.
// Error: "field '{}' is not valid base64: {}".
Result<std::string> build_raw_payload(const std::vector<plan::Row>& rows, const RecordWriterOptions& options);

// One gzip member, level 6, no name, time 0, system code 255. Error: "gzip: {}".
Result<std::string> gzip_payload(std::string_view data);
// A zip archive of one deflated entry. Error: "zip: {}".
Result<std::string> zip_payload(std::string_view data, const std::string& entry_name);

// The file-name tokens {date}, {datetime}, {timestamp} and {run_id}, from one clock reading.
std::string expand_file_name_tokens(std::string name, std::string_view run_id);
// remotePath and fileName joined (tokens replaced), or remotePath alone when fileName is empty.
std::string build_target_path(std::string_view remote_path, std::string_view file_name, std::string_view run_id);
// The part after the last "/".
std::string path_file_name(std::string_view path);
// ".gz" or ".zip" added unless the path already ends with it.
std::string with_compression_suffix(std::string path, std::string_view compression);
// Write mode new's n-th variant: "out/data.csv.gz", 3 -> "out/data_3.csv.gz".
std::string numbered_file_name(std::string_view path, std::uint64_t n);

}  // namespace velmora::nodes::sink_ftp
