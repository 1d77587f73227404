// The source_file node's settings: where its paths come from, its file format, the refusal
// of declared fields it cannot read, and the props that count as read for each path source.
#include "nodes/source_file/source_file_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::nodes::source_file {
namespace {

using json::Json;

// Each case puts one spec object through two calls: read_source_file_settings reads the props,
// then unused_props_line reports which of them that reading left alone. The calls must keep this
// order and share the spec, because the report depends on what was read. A case therefore pins
// both the values chosen and the props that count as used for its path source.
TEST(SourceFileSettings, ReadFromTheProps) {
  struct Case {
    const char* name;
    Json props;
    // Five settings joined by bars, so that an empty one still keeps its place: "static|path|||"
    // means source static, field path, and no variable, glob or path.
    std::string paths;   // "source|field|variable|glob|path"
    std::string format;  // "{format} with {n} fields", or its refusal
    // Holds the text after "[spec][source_file] n: ", a prefix the check adds itself.
    std::string unused;  // the end of the unused-props line
  };
  const Json id_field = Json::array({Json{{"name", "id"}, {"type", "integer"}}});
  // Path sources are matched as written, so "Flow" is kept but the path prop is still read, while
  // the format is lower-cased and "TSV" gives tsv.
  const Case cases[] = {
      {"defaults", Json::object(), "static|path|||", "csv with 0 fields", "0 props received, all used"},
      {"a path", {{"path", " /in/a.csv "}}, "static|path|||/in/a.csv", "csv with 0 fields", "1 props received, all used"},
      {"a glob leaves the path unread", {{"pathSource", "glob"}, {"glob", "${dir}/*.csv"}, {"path", "/nope"}},
       "glob|path||${dir}/*.csv|", "csv with 0 fields", "3 props received, unused: path"},
      {"a blank glob gives the path", {{"glob", " "}, {"path", "/in/a.csv"}}, "static|path|||/in/a.csv",
       "csv with 0 fields", "2 props received, all used"},
      {"the flow", {{"pathSource", "flow"}, {"pathField", " p "}, {"path", "/nope"}, {"glob", "*"}}, "flow|p|||",
       "csv with 0 fields", "4 props received, unused: glob, path"},
      {"the flow's default field", {{"pathSource", "flow"}}, "flow|path|||", "csv with 0 fields",
       "1 props received, all used"},
      {"a lane variable", {{"pathSource", "lane_var"}, {"laneVarName", "file"}, {"pathField", "p"}},
       "lane_var|path|file||", "csv with 0 fields", "3 props received, unused: pathField"},
      {"sources compared exactly", {{"pathSource", "Flow"}, {"path", "/in/a.csv"}}, "Flow|path|||/in/a.csv",
       "csv with 0 fields", "2 props received, all used"},
      {"format lower-cased with its settings", {{"format", "TSV"}, {"delimiter", ";"}, {"hasHeader", false}},
       "static|path|||", "tsv with 0 fields", "3 props received, all used"},
      {"an unknown format is the node's to refuse", {{"format", "xla"}}, "static|path|||", "xla with 0 fields",
       "1 props received, all used"},
      {"declared fields for a tabular format", {{"fields", id_field}}, "static|path|||", "csv with 1 fields",
       "1 props received, all used"},
      {"declared fields dropped for another", {{"format", "json"}, {"fields", id_field}}, "static|path|||",
       "json with 0 fields", "2 props received, all used"},
      {"fields it cannot read", {{"fields", 7}, {"path", "/in/a.csv"}}, "static|path|||/in/a.csv",
       "invalid fields schema: invalid type: integer `7`, expected a sequence", "2 props received, all used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = plan::read_node_spec(Json{{"props", c.props}});
    ASSERT_TRUE(spec.ok());
    SourceFileSettings s = read_source_file_settings(*spec);
    EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", s.path_source, s.path_field, s.lane_var_name, s.glob, s.path), c.paths);
    // A refused field list is kept as an error inside format and does not fail the whole read:
    // with fields set to 7, the path "/in/a.csv" is still filled in and both props count as used.
    EXPECT_EQ(s.format ? fmt::format("{} with {} fields", s.format->format, s.format->fields.size()) : s.format.error(),
              c.format);
    EXPECT_EQ(plan::unused_props_line(*spec, "source_file", "n"), "[spec][source_file] n: " + c.unused);
  }
}

}  // namespace
}  // namespace velmora::nodes::source_file
