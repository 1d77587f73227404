#pragma once
// What a source_file node reads from its settings: where its paths come from and the file
// format settings every file is read with.
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/file_format_spec.h"
#include "plan/node_spec.h"

namespace velmora::nodes::source_file {

struct SourceFileSettings {
  // "flow": one path per incoming row; "lane_var": a lane variable; anything else: the
  // glob, or the path when the glob is empty. Compared exactly.
  std::string path_source = "static";
  std::string path_field = "path";  // read for "flow" only
  std::string lane_var_name;        // read for "lane_var" only
  std::string glob;                 // read for the other sources; ${name} expanded when used
  std::string path;                 // read only when the glob is empty; ${name} expanded when used
  // `format` (lower-cased) with the file format settings. Refused ("invalid fields schema:
  // …") for a `fields` list that cannot be read; the node reports that only once it has
  // taken its input. Declared fields are kept for the tabular formats only.
  Result<formats::FileFormatSpec> format = formats::FileFormatSpec{};

  bool from_flow() const { return path_source == "flow"; }
};

// Marks read exactly the props the node uses, so its unused-props report names the others
// (a path beside a glob among them).
SourceFileSettings read_source_file_settings(const plan::NodeSpec& spec);

// The `format` prop (default "csv") and the format settings built with it.
Result<formats::FileFormatSpec> read_source_file_format(const plan::NodeSpec& spec);
// The lower-cased format names the node reads.
bool is_source_file_format(std::string_view format);
// Declared fields apply to tabular formats only.
bool is_tabular_file_format(std::string_view format);

}  // namespace velmora::nodes::source_file
