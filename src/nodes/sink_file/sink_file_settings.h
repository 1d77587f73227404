#pragma once
// What a sink_file node reads from its settings: the output format and its layout, the write
// mode, the encoding, the partitioning, the path template and the completion actions.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/xlsx_sheet_writer.h"
#include "plan/field_mapping.h"
#include "plan/node_spec.h"

namespace velmora::nodes::sink_file {

enum class SinkFormat { csv, tsv, xml, json, jsonl, excel, html, text, binary, excel_b64 };
enum class WriteMode { overwrite, create_new, error, append };
enum class HeaderPolicy { always, never, automatic };

struct PartitionMode {
  enum class Kind { none, field, date, size };
  Kind kind = Kind::none;
  std::string field;            // field, date
  std::string date_format;      // date: by granularity
  std::uint64_t max_bytes = 0;  // size
};

struct SinkFileSettings {
  SinkFormat format = SinkFormat::csv;
  std::string format_name = "csv";  // lower-cased
  bool field_mode = false;          // the rawField value is written instead of a record
  bool base64_field = false;        // field mode decodes the field from base64
  WriteMode mode = WriteMode::overwrite;
  bool json_lines = false;  // format "jsonl", or "json" with jsonStructure "lines"
  char32_t delimiter = U',';
  char32_t quote = U'"';
  HeaderPolicy header_policy = HeaderPolicy::always;
  bool excel_header = true;  // writeHeader is not "false"
  std::string line_ending = "\n";
  unsigned json_indent = 0;        // 0, 2 or 4
  std::string encoding = "utf-8";  // normalised
  PartitionMode partition;
  std::string path;  // trimmed, variables not yet expanded; may be empty (the node refuses it)
  std::string raw_field = "content";
  bool replay = false;  // outputMode "replay"; applies only with a connected output
  std::string sheet_name = "Sheet1";
  formats::XlsxHeaderStyle header_style = formats::XlsxHeaderStyle::bold;
  std::string post_command;
  std::string webhook_url;
  plan::FieldMappingState file_columns;  // no mappings when fileColumns is absent

  bool plain_utf8() const { return encoding.empty() || encoding == "utf8" || encoding == "utf-8"; }
  bool workbook() const { return format == SinkFormat::excel && !field_mode; }
};

// The start-up checks in their order; the first refusal is the message (without the node's
// prefix). The empty path is not refused here: the node reports it after the unused props.
Result<SinkFileSettings> read_sink_file_settings(const plan::NodeSpec& spec);

// The partitioning settings; `excel_rows` refuses size partitions of workbooks.
Result<PartitionMode> read_partition_mode(const plan::NodeSpec& spec, bool excel_rows);

}  // namespace velmora::nodes::sink_file
