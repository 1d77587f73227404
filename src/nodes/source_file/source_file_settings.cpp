/*
 * Reads the path source and the file format out of a node spec. The path source decides which
 * other path props are looked at, and so which ones are marked as used. A format that cannot be
 * built does not fail the call; it stays in the returned settings for the node to report.
 */
#include "nodes/source_file/source_file_settings.h"

#include <algorithm>
#include <array>

namespace velmora::nodes::source_file {
namespace {

constexpr std::array<std::string_view, 16> kFormats{"csv",  "tsv",  "xls",  "ods",   "xml",    "txt",
                                                    "xlsx", "xlsm", "xlsb", "json",  "text",   "excel",
                                                    "jsonl", "ndjson", "binary", "pdf_binary"};
constexpr std::array<std::string_view, 8> kTabularFormats{"csv", "tsv", "xls", "ods", "xlsx", "xlsm", "xlsb", "excel"};

}  // namespace

// The comparison is exact, so the name must already be lower-cased: "csv" is found, "CSV" is not.
bool is_source_file_format(std::string_view format) {
  return std::find(kFormats.begin(), kFormats.end(), format) != kFormats.end();
}

bool is_tabular_file_format(std::string_view format) {
  return std::find(kTabularFormats.begin(), kTabularFormats.end(), format) != kTabularFormats.end();
}

Result<formats::FileFormatSpec> read_source_file_format(const plan::NodeSpec& spec) {
  return formats::parse_file_format_spec(spec, plan::read_prop_text(spec, "format", "csv"));
}

SourceFileSettings read_source_file_settings(const plan::NodeSpec& spec) {
  SourceFileSettings s;
  // The member's own default serves as the fallback, so a missing prop leaves "static".
  s.path_source = plan::read_prop_text(spec, "pathSource", s.path_source);
  if (s.path_source == "flow") {
    s.path_field = plan::read_prop_text(spec, "pathField", s.path_field);
  } else if (s.path_source == "lane_var") {
    s.lane_var_name = plan::read_prop_text(spec, "laneVarName", "");
  } else {
    s.glob = plan::read_prop_text(spec, "glob", "");
    // A glob that is not blank never expands to a blank one: the path is not used then.
    if (s.glob.empty()) s.path = plan::read_prop_text(spec, "path", "");
  }
  s.format = read_source_file_format(spec);
  // The first test matters: a refused format holds no spec to look into.
  if (s.format && !is_tabular_file_format(s.format->format)) s.format->fields.clear();
  return s;
}

}  // namespace velmora::nodes::source_file
