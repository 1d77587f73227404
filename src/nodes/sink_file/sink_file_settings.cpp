#include "nodes/sink_file/sink_file_settings.h"

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "formats/text_encoding.h"

namespace velmora::nodes::sink_file {
namespace {

std::optional<SinkFormat> sink_format_named(std::string_view name) {
  static constexpr std::pair<std::string_view, SinkFormat> kNames[] = {
      {"csv", SinkFormat::csv},       {"tsv", SinkFormat::tsv},         {"xml", SinkFormat::xml},
      {"json", SinkFormat::json},     {"jsonl", SinkFormat::jsonl},     {"excel", SinkFormat::excel},
      {"html", SinkFormat::html},     {"text", SinkFormat::text},       {"binary", SinkFormat::binary},
      {"excel_b64", SinkFormat::excel_b64},
  };
  for (const auto& [n, f] : kNames)
    if (n == name) return f;
  return std::nullopt;
}

// The first character of the setting; the text "\t" stands for TAB.
char32_t sink_setting_character(std::string_view text) {
  if (text == "\\t") return U'\t';
  std::size_t pos = 0;
  return text::next_scalar(text, pos);
}

}  // namespace

Result<PartitionMode> read_partition_mode(const plan::NodeSpec& spec, bool excel_rows) {
  const std::string partition = plan::read_prop_text(spec, "partition", "none");
  PartitionMode mode;
  if (partition == "none") return mode;
  if (partition == "field") {
    mode.kind = PartitionMode::Kind::field;
    mode.field = plan::read_prop_text(spec, "partitionField", "");
    if (mode.field.empty()) return make_error("partition by field: choose the partition field");
    return mode;
  }
  if (partition == "date") {
    mode.kind = PartitionMode::Kind::date;
    mode.field = plan::read_prop_text(spec, "partitionTimestamp", "created_at");
    if (mode.field.empty()) return make_error("partition by date: choose the timestamp field");
    const std::string granularity = plan::read_prop_text(spec, "partitionGranularity", "day");
    mode.date_format = granularity == "year"    ? "%Y"
                       : granularity == "month" ? "%Y-%m"
                       : granularity == "hour"  ? "%Y-%m-%d_%H"
                                                : "%Y-%m-%d";
    return mode;
  }
  if (partition == "size") {
    mode.kind = PartitionMode::Kind::size;
    const auto mb = numbers::parse_float(plan::read_prop_text(spec, "partitionMaxMb", ""));
    if (!mb || !(mb->value > 0)) return make_error("partition by size: set the maximum file size (MB)");
    if (excel_rows) return make_error("partition by size is not available for Excel");
    mode.max_bytes = numbers::saturating_to_u64(mb->value * 1024.0 * 1024.0);
    return mode;
  }
  return make_error(fmt::format("unknown partitioning '{}'", partition));
}

Result<SinkFileSettings> read_sink_file_settings(const plan::NodeSpec& spec) {
  SinkFileSettings s;
  // 1. The format.
  s.format_name = text::ascii_lower(plan::read_prop_text(spec, "format", "csv"));
  const auto format = sink_format_named(s.format_name);
  if (!format)
    return make_error(fmt::format("format '{}' cannot be written: choose CSV, TSV, Excel, JSON, JSON Lines or XML "
                                  "(or the value of a field: HTML, text, Excel from base64, binary)",
                                  s.format_name));
  s.format = *format;
  const bool field_format = s.format == SinkFormat::html || s.format == SinkFormat::text ||
                            s.format == SinkFormat::binary || s.format == SinkFormat::excel_b64;
  // 2. Field mode and its encoding.
  if (field_format) {
    s.field_mode = true;
    s.base64_field = s.format == SinkFormat::binary || s.format == SinkFormat::excel_b64;
  } else {
    s.field_mode = plan::read_prop_text(spec, "writeMode2", "rows") == "raw_field";
    s.base64_field = plan::read_prop_text(spec, "rawEncoding", "text") == "base64";
  }
  // 3. The write mode.
  const std::string mode = plan::read_prop_text(spec, "mode", "overwrite");
  if (mode == "overwrite") s.mode = WriteMode::overwrite;
  else if (mode == "new") s.mode = WriteMode::create_new;
  else if (mode == "error") s.mode = WriteMode::error;
  else if (mode == "append") s.mode = WriteMode::append;
  else return make_error(fmt::format("unknown write mode '{}'", mode));
  // 4. JSON structure, and what appending cannot extend.
  s.json_lines = s.format == SinkFormat::jsonl ||
                 (plan::read_prop_text(spec, "jsonStructure", "array") == "lines" && s.format == SinkFormat::json);
  if (s.mode == WriteMode::append && !s.field_mode) {
    if (s.format == SinkFormat::xml)
      return make_error("'Append' cannot extend an XML document: choose another write mode");
    if (s.format == SinkFormat::excel)
      return make_error("'Append' cannot extend an Excel file: choose another write mode");
    if (s.format == SinkFormat::json && !s.json_lines)
      return make_error(
          "'Append' cannot extend a JSON array: choose 'One line per object', JSON Lines or another write mode");
  }
  // 5. Layout.
  const std::string delimiter = plan::read_prop_text(spec, "delimiter", "");
  s.delimiter = delimiter.empty() ? (s.format == SinkFormat::tsv ? U'\t' : U',') : sink_setting_character(delimiter);
  s.quote = sink_setting_character(plan::read_prop_text(spec, "quoteChar", "\""));
  const std::string header = plan::read_prop_text(spec, "writeHeader", "true");
  s.header_policy = header == "false"  ? HeaderPolicy::never
                    : header == "auto" ? HeaderPolicy::automatic
                                       : HeaderPolicy::always;
  s.excel_header = header != "false";
  s.line_ending = plan::read_prop_text(spec, "lineEnding", "lf") == "crlf" ? "\r\n" : "\n";
  const std::string indent = plan::read_prop_text(spec, "jsonIndent", "none");
  s.json_indent = indent == "2" ? 2 : indent == "4" ? 4 : 0;
  // 6. The encoding, tried on an empty text.
  s.encoding = formats::normalize_encoding_name(plan::read_prop_text(spec, "encoding", "utf-8"));
  if (auto tried = formats::encode_text("", s.encoding); !tried) return make_error(tried.error());
  // 7. Partitioning.
  auto partition = read_partition_mode(spec, s.format == SinkFormat::excel && !s.field_mode);
  if (!partition) return make_error(partition.error());
  s.partition = std::move(*partition);
  // 8. The rest.
  s.path = plan::read_prop_text(spec, "path", "");
  s.raw_field = plan::read_prop_text(spec, "rawField", "content");
  s.replay = plan::read_prop_text(spec, "outputMode", "signal") == "replay";
  s.sheet_name = plan::read_prop_text(spec, "sheetName", "Sheet1");
  const std::string style = plan::read_prop_text(spec, "headerStyle", "bold");
  s.header_style = style == "colored" ? formats::XlsxHeaderStyle::colored
                   : style == "none"  ? formats::XlsxHeaderStyle::none
                                      : formats::XlsxHeaderStyle::bold;
  s.post_command = plan::read_prop_text(spec, "postCommand", "");
  s.webhook_url = plan::read_prop_text(spec, "webhookUrl", "");
  auto columns = plan::parse_field_mappings(plan::read_prop_text(spec, "fileColumns", ""));
  if (!columns) return make_error(columns.error());
  s.file_columns = std::move(*columns);
  return s;
}

}  // namespace velmora::nodes::sink_file
