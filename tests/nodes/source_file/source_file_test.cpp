// The source_file node: where its paths come from, glob matching, the shared row budget
// across files, warnings and failures with their file prefix, and the events it publishes.
#include "nodes/source_file/source_file.h"

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "support/temp_dir.h"

namespace velmora::nodes::source_file {
namespace {

using engine::test::edge;
using engine::test::lane;
using engine::test::node;
using engine::test::sink;
using json::Json;
using V = std::vector<std::string>;

// The pattern must cover the whole name, with case respected, and "*" may match nothing or a
// leading dot. "?" takes exactly one character, not one byte, so it matches the two-byte UTF-8
// letter in the table. "*b*b" against "abxbb" needs the matcher to go back: the second star first
// tries "x", which leaves a "b" over, and must grow to "xb" before the last "b" fits the end.
TEST(SourceFileGlob, NameMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  for (const Case& c : {
           Case{"*.csv", "a.csv", true},      Case{"*.CSV", "a.csv", false},   Case{"*", ".hidden", true},
           Case{"a?c", "abc", true},          Case{"a?c", "ac", false},        Case{"?", "\u00e9", true},
           Case{"*b*b", "abxbb", true},       Case{"a**", "a", true},          Case{"", "a", false},
           Case{"*.txt", "notes.txt.bak", false},
       })
    EXPECT_EQ(glob_name_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// The order is by byte value, not alphabetical: "." (0x2E) sorts before "B" (0x42), and "B" before
// "a" (0x61). The blanks around the pattern are trimmed before it is used.
TEST(SourceFileGlob, ListsRegularFilesSortedByBytes) {
  test::TempDir dir;
  dir.write("a.csv", "");
  dir.write("B.csv", "");
  dir.write(".h.csv", "");
  // Creates a folder whose own name matches "*.csv"; it must stay out of the list, and its content
  // is not searched.
  dir.write("sub.csv/inner.csv", "");
  // The link points to a regular file and its name matches, yet it is left out, so a.csv is not
  // listed twice.
  std::filesystem::create_symlink(dir.path() / "a.csv", dir.path() / "link.csv");
  auto paths = expand_file_glob("  " + dir.str() + "/*.csv ");
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(*paths, (V{dir.str() + "/.h.csv", dir.str() + "/B.csv", dir.str() + "/a.csv"}));

  // A pattern that ends in a slash has an empty name part, which matches no file: the result is an
  // empty list, not an error.
  auto none = expand_file_glob(dir.str() + "/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto wild = expand_file_glob(dir.str() + "/s?b/*.csv");
  ASSERT_FALSE(wild.ok());
  EXPECT_EQ(wild.error(), "glob '" + dir.str() + "/s?b/*.csv': wildcards are allowed only in the file name, not in the directory");

  // A folder that cannot be read is an error, unlike a readable folder without a match, which
  // gives an empty list.
  auto missing = expand_file_glob(dir.str() + "/nope/*.csv");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "glob '" + dir.str() + "/nope/*.csv': cannot read '" + dir.str() + "/nope': No such file or directory");
}

// Runs a small lane through the real engine and checks it from two sides: the rows that reached
// the collector, and the events published for node "sf". Both outlive a single run, so a test that
// runs twice clears the sink, and moves mark_ forward when it will look at events again.
class SourceFileNode : public engine::test::EngineTest {
 protected:
  // source_file "sf" (props) -> collector "c"; the optional upstream sends `input_rows`.
  Result<engine::SessionNodeStats> run(Json props, std::optional<Json> input_rows = std::nullopt,
                                       plan::LaneVariables variables = {}) {
    std::vector<plan::NodePlan> nodes{node("sf", "source_file", Json::object(), Json{{"props", std::move(props)}}),
                                      node("c", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("sf", "output", "c", "input")};
    // Without input_rows the input stays unconnected, while an empty array connects an upstream
    // that sends no row. The node tells these apart: for the flow source the first is a failure
    // and the second a warning.
    if (input_rows) {
      nodes.push_back(node("up", "test_rows", {{"rows", *input_rows}}));
      edges.push_back(edge("up", "output", "sf", "input"));
    }
    plan::LanePlan l = lane("L", std::move(nodes), std::move(edges));
    l.variables = std::move(variables);
    return run_session(std::move(l));
  }
  V collected(std::string_view field) {
    V out;
    for (const auto& row : sink().rows_of("c")) out.push_back(engine::test::text_field(row, field));
    return out;
  }
  V warnings() {
    V out;
    for (const auto& e : events_of_kind<monitor::NodeLog>())
      if (e.node_id == "sf" && e.level == "warn") out.push_back(e.message);
    return out;
  }
  V failures() {
    V out;
    for (const auto& e : events_of_kind<monitor::NodeFailed>())
      if (e.node_id == "sf") out.push_back(e.error);
    return out;
  }
  test::TempDir dir_;
};

TEST_F(SourceFileNode, LimitIsSharedAcrossFilesAndWarningsNameTheirFile) {
  std::string body_a = "n\n";
  // The header names two columns but the rows below hold one value, so each row read from this
  // file counts as short.
  std::string body_b = "n,extra\n";
  for (int i = 0; i < 8; ++i) body_a += "a" + std::to_string(i) + "\n";
  for (int i = 0; i < 8; ++i) body_b += "b" + std::to_string(i) + "\n";
  std::string a = dir_.write("in/1.csv", body_a);
  std::string b = dir_.write("in/2.csv", body_b);
  // The first file uses 8 of the 10 rows, which leaves 2 for the second. The warning therefore
  // counts 2 short rows, not the 8 that the file holds.
  auto r = run({{"glob", dir_.str() + "/in/*.csv"}, {"limit", 10}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collected("n"), (V{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "b0", "b1"}));
  EXPECT_EQ(warnings(), V{b + ": 2 row(s) with fewer values than the header (missing fields set to null), 0 with more "
                              "(extra values in col_N) \u2014 first at data row 1"});
  auto completed = events_of_kind<monitor::NodeCompleted>();
  // Without this flag the test would pass when no completion event came from "sf", since the loop
  // would check nothing.
  bool seen = false;
  for (const auto& e : completed)
    if (e.node_id == "sf") {
      seen = true;
      EXPECT_EQ(e.stats.rows_out, 10u);
      EXPECT_EQ(e.stats.rows_in, 0u);
    }
  EXPECT_TRUE(seen);
}

TEST_F(SourceFileNode, ReadFailureAfterEarlierRowsNamesTheFile) {
  std::string good = dir_.write("in/1.csv", "n\n1\n2\n");
  // Row 3 is complete before the quote that never closes, so it is sent on before the failure is
  // found. Rows already sent are not taken back: the collector ends with 1, 2 and 3.
  std::string bad = dir_.write("in/2.csv", "n\n3\n\"open\n");
  auto r = run({{"glob", dir_.str() + "/in/*.csv"}});
  ASSERT_FALSE(r.ok());
  std::string message = "source_file sf: " + bad + ": unterminated quoted field at the end of the file";
  // The session error is searched for the message, while the node's own failure event must equal
  // it exactly.
  EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  EXPECT_EQ(collected("n"), (V{"1", "2", "3"}));
  ASSERT_FALSE(failures().empty());
  EXPECT_EQ(failures().front(), message);

  sink().clear();
  // A single configured path gives the same error without the file name in front; that prefix
  // belongs to the glob run above, where several files were read.
  auto single = run({{"path", bad}});
  ASSERT_FALSE(single.ok());
  EXPECT_NE(single.error().find("source_file sf: unterminated quoted field"), std::string::npos) << single.error();
}

TEST_F(SourceFileNode, PathSources) {
  std::string file = dir_.write("one.csv", "n\nx\n");
  struct Case {
    const char* name;
    Json props;
    plan::LaneVariables variables;
    V rows;
    // Empty when the run should succeed; then rows is compared, otherwise the error is.
    std::string error;
  };
  plan::LaneVariables vars;
  vars.insert_or_assign("dir", plan::Value::string(dir_.str()));
  vars.insert_or_assign("file", plan::Value::string(file));
  // A variable that exists but holds null is reported as not set, just like one without a value.
  vars.insert_or_assign("empty", plan::Value::null());
  const std::vector<Case> cases{
      {"path with a variable", {{"path", "${dir}/one.csv"}}, vars, {"x"}, ""},
      {"glob wins over path", {{"pathSource", "glob"}, {"glob", "${dir}/*.csv"}, {"path", "/nope"}}, vars, {"x"}, ""},
      {"empty glob falls back to path", {{"pathSource", "glob"}, {"glob", " "}, {"path", file}}, vars, {"x"}, ""},
      {"lane variable", {{"pathSource", "lane_var"}, {"laneVarName", "file"}}, vars, {"x"}, ""},
      {"lane variable unset", {{"pathSource", "lane_var"}, {"laneVarName", "empty"}}, vars, {},
       "source_file sf: lane variable 'empty' is not set"},
      {"no variable selected", {{"pathSource", "lane_var"}}, vars, {},
       "source_file sf: path source is a lane variable, but no variable is selected"},
      {"nothing configured", Json::object(), vars, {}, "source_file sf: no file path configured"},
      {"flow without input", {{"pathSource", "flow"}, {"pathField", "p"}}, vars, {},
       "source_file sf: path source is the incoming flow, but no row arrived (field 'p')"},
      {"unknown format", {{"path", file}, {"format", "xla"}}, vars, {},
       "source_file sf: format 'xla' is not available \u2014 choose CSV, TSV, Excel, JSON, JSON Lines, XML, text, "
       "binary or PDF (binary)"},
      {"format in capitals", {{"path", file}, {"format", "CSV"}}, vars, {"x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().clear();
    // Moves the start of the event search past the earlier cases; otherwise failures().front()
    // would return the failure of the first case that failed.
    mark_ = engine::test::bus_mark();
    auto r = run(c.props, std::nullopt, c.variables);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(collected("n"), c.rows);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(failures().front(), c.error);
    }
  }
}

TEST_F(SourceFileNode, PathsHoldingANulAreRefused) {
  // Cut at the NUL, each path would name in.csv and read it.
  std::string file = dir_.write("in.csv", "n\nx\n");
  // The explicit length 9 is the NUL plus the eight characters of ".ignored"; without it the
  // string would end at the NUL and be empty.
  const std::string held = file + std::string("\0.ignored", 9);
  // Messages show the NUL as a backslash and a zero, so the error text has no hidden cut in it.
  const std::string shown = file + "\\0.ignored";
  plan::LaneVariables vars;
  vars.insert_or_assign("held", plan::Value::string(held));
  struct Case {
    const char* name;
    Json props;
    std::optional<Json> rows;
    std::string error;
  };
  // The cases reach the file system by different routes (CSV, JSON, Excel and folder listing), and
  // each route must refuse the path with its own wording.
  const std::vector<Case> cases{
      {"setting", {{"path", held}}, std::nullopt, "Cannot open '" + shown + "': the path holds a NUL character"},
      {"variable", {{"pathSource", "lane_var"}, {"laneVarName", "held"}}, std::nullopt,
       "Cannot open '" + shown + "': the path holds a NUL character"},
      {"row", {{"pathSource", "flow"}, {"format", "json"}}, Json::array({{{"path", held}}}),
       "cannot read '" + shown + "': the path holds a NUL character"},
      {"workbook", {{"path", held}, {"format", "xlsx"}}, std::nullopt,
       "cannot open Excel file '" + shown + "': the path holds a NUL character"},
      {"glob folder", {{"glob", dir_.str() + std::string("\0/x/*.csv", 9)}}, std::nullopt,
       "glob '" + dir_.str() + "\\0/x/*.csv': cannot read '" + dir_.str() + "\\0/x': the path holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().clear();
    mark_ = engine::test::bus_mark();
    auto r = run(c.props, c.rows, vars);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("source_file sf: " + c.error), std::string::npos) << r.error();
    EXPECT_TRUE(sink().rows_of("c").empty());
  }
}

TEST_F(SourceFileNode, PathsFromTheFlow) {
  std::string a = dir_.write("a.txt", "alpha\n");
  std::string b = dir_.write("b.txt", "beta\n");
  auto r = run({{"pathSource", "flow"}, {"format", "text"}}, Json::array({{{"path", a}}, {{"path", b}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collected("line"), (V{"alpha", "beta"}));

  sink().clear();
  mark_ = engine::test::bus_mark();
  // The first two rows name readable files, yet nothing is collected: a missing path in any row
  // stops the run before output starts. Rows are counted from 1, so the third is "row 3".
  auto missing = run({{"pathSource", "flow"}, {"format", "text"}},
                     Json::array({{{"path", a}}, {{"path", b}}, {{"other", 1}}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("source_file sf: incoming row 3 has no 'path' field with the file path"),
            std::string::npos);
  EXPECT_TRUE(sink().rows_of("c").empty());

  sink().clear();
  mark_ = engine::test::bus_mark();
  auto none = run({{"pathSource", "flow"}}, Json::array());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(warnings(), V{"no file path arrived from the flow: nothing to read"});
}

TEST_F(SourceFileNode, ParameterRowAndEmptyGlob) {
  // This file makes the folder exist without matching "*.csv". Without it the run would fail on an
  // unreadable folder and not reach the warning.
  dir_.write("d/x.txt", "");
  auto r = run({{"glob", dir_.str() + "/d/*.csv"}}, Json::array({{{"k", 1}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(warnings(), V{"no file matches the glob pattern"});

  sink().clear();
  // One incoming row is accepted beside a glob, but two are refused.
  auto many = run({{"glob", dir_.str() + "/d/*.csv"}}, Json::array({{{"k", 1}}, {{"k", 2}}}));
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error().find("source_file sf: 2 rows arrived on the input"), std::string::npos) << many.error();
}

TEST_F(SourceFileNode, DeclaredFieldsOnlyForTabularFormats) {
  std::string csv = dir_.write("t.csv", "a,b\n1,2\n");
  std::string json_file = dir_.write("t.json", R"({"a":1})");
  Json fields = Json::array({Json{{"name", "b"}, {"type", "integer"}}});
  // The declared fields select columns by name: from "a,b" the row keeps b alone.
  auto r = run({{"path", csv}, {"fields", fields}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(sink().rows_of("c").size(), 1u);
  EXPECT_EQ(sink().rows_of("c")[0].names(), V{"b"});

  sink().clear();
  // The same declaration has no effect on JSON, where the whole document arrives as text in the
  // field "raw".
  auto j = run({{"path", json_file}, {"format", "json"}, {"fields", fields}});
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(collected("raw"), V{R"({"a":1})"});
}

TEST_F(SourceFileNode, ManyRowsStreamWithProgress) {
  std::string body = "n\n";
  for (int i = 0; i < 1234; ++i) body += std::to_string(i) + "\n";
  auto r = run({{"path", dir_.write("big.csv", body)}});
  ASSERT_TRUE(r.ok()) << r.error();
  V got = collected("n");
  ASSERT_EQ(got.size(), 1234u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "1233");
  std::size_t progress = 0;
  for (const auto& e : events_of_kind<monitor::NodeProgress>())
    if (e.node_id == "sf") ++progress;
  // A lower bound keeps the test independent of how often progress is reported.
  EXPECT_GE(progress, 1u);
}

}  // namespace
}  // namespace velmora::nodes::source_file
