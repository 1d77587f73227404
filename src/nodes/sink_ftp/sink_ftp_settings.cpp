/*
 * Builds one checked SinkFtpSettings from a node's properties, or returns the message of the first
 * check that fails. The order counts: the append check needs the write mode, the format and the
 * compression, and the default delimiter needs the format. The target path is worked out early but
 * stays without its compression suffix until the end, because the zip entry name is taken from the
 * bare path.
 */
#include "nodes/sink_ftp/sink_ftp_settings.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::nodes::sink_ftp {
namespace {

// Decodes one Unicode scalar instead of taking one byte, so a delimiter such as "§" stays whole.
// Further characters are ignored: ";;" gives ';'.
char32_t first_character(std::string_view text) {
  std::size_t pos = 0;
  return text::next_scalar(text, pos);
}

}  // namespace

Result<SinkFtpSettings> read_sink_ftp_settings(const plan::NodeSpec& spec, std::string_view run_id) {
  SinkFtpSettings s;
  if (!spec.resource().is_object())
    return make_error("no FTP resource configured (select a connection in the node panel)");
  s.resource = connectors::read_ftp_resource(spec);
  // A value that is not an unsigned number, or is 0, leaves the timeout that came with the
  // resource.
  if (const json::Json* t = plan::get_prop(spec, "connectTimeout")) {
    if (auto n = plan::json_as_unsigned(*t); n && *n > 0) s.resource.connect_timeout = *n;
  }
  const std::string remote_path = plan::read_prop_text(spec, "remotePath", "");
  const std::string file_name = plan::read_prop_text(spec, "fileName", "");
  const std::string target = build_target_path(remote_path, file_name, run_id);
  // An empty fileName leaves remotePath alone as the target, so "out/" arrives here with its slash
  // and names a directory, not a file.
  if (text::is_blank(target) || target.ends_with('/'))
    return make_error("no file name: set the remote directory and the file name");

  const std::string write_mode = plan::read_prop_text(spec, "writeMode", "overwrite");
  if (write_mode == "append") s.write_mode = FtpWriteMode::append;
  else if (write_mode == "new") s.write_mode = FtpWriteMode::create_new;
  else if (write_mode == "error") s.write_mode = FtpWriteMode::error;
  std::string content = plan::read_prop_text(spec, "writeMode2", "");
  // Without writeMode2, writeMode itself may carry the content choice. "raw_field" there selects
  // raw mode, and the write mode stays at overwrite because none of the branches above matches it.
  if (content.empty()) content = (write_mode == "rows" || write_mode == "raw_field") ? write_mode : "rows";
  s.raw_field_mode = content == "raw_field";
  s.format = plan::read_prop_text(spec, "fileFormat", "");
  if (s.format.empty()) s.format = plan::read_prop_text(spec, "format", "csv");

  static constexpr std::string_view kFormats[] = {"csv", "tsv", "json", "jsonl", "xml", "excel"};
  // Raw field mode skips this check, so the format may then be any text.
  if (!s.raw_field_mode && std::find(std::begin(kFormats), std::end(kFormats), s.format) == std::end(kFormats))
    return make_error(fmt::format("file format '{}' is not available — choose csv, tsv, json, jsonl, xml or excel", s.format));
  s.compression = plan::read_prop_text(spec, "compression", "none");
  if (s.compression != "none" && s.compression != "gzip" && s.compression != "zip")
    return make_error(fmt::format("compression '{}' is not available — choose none, gzip or zip", s.compression));
  s.writer.format = s.format;
  s.writer.json_lines = s.format == "jsonl";
  if (s.format != "jsonl") s.writer.json_lines = plan::read_prop_text(spec, "jsonStructure", "") == "lines";
  if (s.write_mode == FtpWriteMode::append) {
    // Gzip is allowed because a gzip file may consist of several members in a row. A zip archive
    // ends with its directory, so bytes added behind it would not become part of the archive.
    const bool appendable = s.raw_field_mode || s.format == "csv" || s.format == "tsv" || s.format == "jsonl" ||
                            (s.format == "json" && s.writer.json_lines);
    if (!appendable || s.compression == "zip")
      return make_error(fmt::format("append works with CSV, TSV and JSON Lines, without ZIP (here: {}{})", s.format,
                                    s.compression == "zip" ? " + zip" : ""));
  }

  s.encoding = plan::read_prop_text(spec, "encoding", "utf-8");
  const std::string atomic_write = plan::read_prop_text(spec, "atomicWrite", "");
  // A non-empty atomicWrite overrides the boolean atomic, and any text but "true" turns it off.
  s.atomic = atomic_write.empty() ? plan::read_prop_bool(spec, "atomic", true) : atomic_write == "true";
  s.create_dirs = plan::read_prop_bool(spec, "createDirs", true);
  const std::string permissions = plan::read_prop_text(spec, "filePermissions", "");
  if (!permissions.empty()) {
    std::string_view digits = permissions;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t mode = 0;
    bool valid = !digits.empty() && digits.size() <= 12;
    // Reads the digits in base 8: "644" gives 6, then 52, then 420, which is 0644.
    for (char c : digits) {
      if (c < '0' || c > '7') valid = false;
      else mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    if (!valid || mode > 07777)
      return make_error(fmt::format("file permissions '{}' are not a valid octal mode (e.g. 644)", permissions));
    s.permissions = mode;
  }
  s.output_mode = plan::read_prop_text(spec, "outputMode", "signal");

  RecordWriterOptions& w = s.writer;
  const std::string delimiter = plan::read_prop_text(spec, "delimiter", "");
  if (delimiter.empty()) w.delimiter = s.format == "tsv" ? U'\t' : U',';
  else if (delimiter == "\\t") w.delimiter = U'\t';
  else w.delimiter = first_character(delimiter);
  w.quote = first_character(plan::read_prop_text(spec, "quoteChar", "\""));
  w.line_ending = plan::read_prop_text(spec, "lineEnding", "lf") == "crlf" ? "\r\n" : "\n";
  w.write_header = plan::read_prop_bool(spec, "writeHeader", true);
  const std::string indent = plan::read_prop_text(spec, "jsonIndent", "");
  w.pretty_json = indent == "2" || indent == "4";
  w.raw_field = plan::read_prop_text(spec, "rawField", "content");
  w.raw_base64 = plan::read_prop_text(spec, "rawEncoding", "text") == "base64";

  // With zip, "out/data.csv" gives the entry "data.csv" inside "out/data.csv.zip".
  s.zip_entry_name = path_file_name(target);
  s.target_path = with_compression_suffix(target, s.compression);
  return s;
}

}  // namespace velmora::nodes::sink_ftp
