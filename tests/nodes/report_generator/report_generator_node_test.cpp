// The report_generator node end to end: the report row, the whole document for an empty
// input, settings read as texts, and the xlsx workbook read back cell by cell.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/wall_clock.h"
#include "engine/engine_fixture.h"
#include "formats/workbook.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Runs the node inside a real session between a row source and a collector, so the tests see what
// a downstream node would receive.
class ReportGeneratorNode : public EngineTest {
 protected:
  // The single report row, or the session's failure.
  Result<plan::Row> report(Json rows, Json props) {
    // The node under test is named "r" and the collector "c"; the tests look up events and sink
    // rows by these ids. The settings travel under "props" in the node's configuration, apart from
    // the source's rows.
    auto r = run_session(lane("L",
                              {node("src", "test_rows", {{"rows", std::move(rows)}}),
                               node("r", "report_generator", Json::object(), Json{{"props", std::move(props)}}),
                               node("c", "test_collector")},
                              {edge("src", "output", "r", "input"), edge("r", "output", "c", "input")}));
    if (!r) return make_error(r.error());
    auto out = sink().rows_of("c");
    // Exactly one row must have arrived, whatever the number of input rows. A test that calls this
    // twice therefore clears the sink in between, or rows of the earlier run could be counted as
    // well.
    if (out.size() != 1) return make_error(fmt::format("{} rows out", out.size()));
    return out.front();
  }
};

// The sales add up to 30.5 and average 15.25, figures that the template cases below expect in
// Italian notation. The region in angle brackets shows whether cell texts are escaped.
const Json kMonthlySales = Json::array({{{"month", "Jan"}, {"sales", 10}, {"region", "<north>"}},
                                 {{"month", "Feb"}, {"sales", 20.5}, {"region", "south"}}});

// With no settings given, this pins the defaults: Italian as the page language, the title
// "Report", the blue theme, the table template and HTML output.
TEST_F(ReportGeneratorNode, EmptyInputGivesTheWholeDocument) {
  auto row = report(Json::array(), Json::object());
  ASSERT_TRUE(row.ok()) << row.error();
  const auto today = wall_clock::utc_now();
  ASSERT_TRUE(today);
  // The page header carries the day of the run, so the expected text takes the current UTC date
  // from the clock instead of a fixed one.
  const std::string date = *datetime::format(*today, "%d/%m/%Y");
  const std::string expected =
      "<!DOCTYPE html>\n"
      "<html lang=\"it\"><head><meta charset=\"UTF-8\"/>\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"/>\n"
      "<title>Report</title>\n"
      "<style>*{box-sizing:border-box;margin:0;padding:0}\n"
      "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,sans-serif;background:#f4f7fb;"
      "color:#1a2535;padding:24px}\n"
      ".report{max-width:980px;margin:0 auto;background:#ffffff;border-radius:12px;overflow:hidden;"
      "box-shadow:0 4px 24px rgba(0,0,0,.12)}\n"
      ".rh{padding:22px 28px;background:#1a3a6a;display:flex;justify-content:space-between;align-items:center;"
      "gap:16px;flex-wrap:wrap}\n"
      ".rt{font-size:22px;font-weight:700;color:#ffffff}\n"
      ".rm{text-align:right;font-size:11px;color:#ffffff70;line-height:1.6}\n"
      ".rb{padding:28px}\n"
      "@media print{body{background:#fff;padding:0}.report{box-shadow:none;border-radius:0}}</style></head>\n"
      "<body><div class=\"report\">\n"
      "<div class=\"rh\"><div><div class=\"rt\">Report</div></div>\n"
      "<div class=\"rm\"><div>" + date + "</div><div>0 rows</div></div></div>\n"
      "<div class=\"rb\"><p style=\"color:#999;font-style:italic\">No data available.</p></div></div></body></html>";
  // The whole text is compared, so a change to the page's styles or line breaks must be repeated
  // in the expected document above.
  EXPECT_EQ(test::text_field(*row, "content"), expected);
  EXPECT_EQ(test::text_field(*row, "content_type"), "text/html");
  EXPECT_EQ(test::text_field(*row, "filename"), "report.html");
  EXPECT_EQ(test::int_field(*row, "row_count"), 0);
  EXPECT_EQ(test::text_field(*row, "template"), "table");
  EXPECT_EQ(test::text_field(*row, "format"), "html");
  // The fraction of a second may be absent or have 3, 6 or 9 digits, but the offset must be
  // written as +00:00, not as Z.
  EXPECT_TRUE(std::regex_match(test::text_field(*row, "generated_at"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  auto done = node_events<monitor::NodeCompleted>("r");
  ASSERT_EQ(done.size(), 1u);
  // An empty input still produces a report: the statistics show no row in and one row out.
  EXPECT_EQ(done[0].stats.rows_in, 0u);
  EXPECT_EQ(done[0].stats.rows_out, 1u);
}

TEST_F(ReportGeneratorNode, SettingsShapeTheDocumentAndTheRow) {
  // "Excel" with a capital is not the value "excel" that selects the workbook. The node writes
  // HTML and still repeats the setting unchanged in the row's format field.
  auto row = report(kMonthlySales, {{"outputFormat", "Excel"}, {"templateId", "custom"}, {"filename", "summary.htm"},
                             {"reportTitle", "A & B <x>"}, {"reportSubtitle", "<i>sub</i>"}, {"locale", "en\"><x"},
                             {"colorTheme", "dark"}, {"columns", Json::array({{{"field", "sales"}}})}});
  ASSERT_TRUE(row.ok()) << row.error();
  const std::string html = test::text_field(*row, "content");
  EXPECT_EQ(test::text_field(*row, "format"), "Excel");
  EXPECT_EQ(test::text_field(*row, "content_type"), "text/html");
  // A name that already has an extension is kept as it is, even though it is not .html.
  EXPECT_EQ(test::text_field(*row, "filename"), "summary.htm");
  EXPECT_EQ(test::text_field(*row, "template"), "custom");
  EXPECT_EQ(test::int_field(*row, "row_count"), 2);
  // The locale goes into an attribute, so its quote must be escaped as well as its angle brackets;
  // otherwise it would end the lang value early.
  EXPECT_NE(html.find("<html lang=\"en&quot;&gt;&lt;x\">"), std::string::npos);
  EXPECT_NE(html.find("<title>A &amp; B &lt;x&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"rt\">A &amp; B &lt;x&gt;</div><div style=\"font-size:13px;color:#c8d4f090;"
                      "margin-top:4px\">&lt;i&gt;sub&lt;/i&gt;</div>"),
            std::string::npos);
  EXPECT_NE(html.find("background:#0f1117;color:#c8d4f0;"), std::string::npos);
  EXPECT_NE(html.find(".report{max-width:980px;margin:0 auto;background:#161b27;"), std::string::npos);
  // The columns prop was an array, not a text: the columns derive from the rows.
  EXPECT_NE(html.find(">&lt;north&gt;</td>"), std::string::npos);
  // A derived column takes its field's name in capitals as its heading, and month appears although
  // the refused columns setting named just sales.
  EXPECT_NE(html.find(">MONTH</th>"), std::string::npos);
  EXPECT_NE(html.find("/2"), std::string::npos);  // the date in the header
}

TEST_F(ReportGeneratorNode, EachTemplateBody) {
  // The KPI fields are one comma-separated text; the blank after the comma is not part of the name
  // "region".
  const Json base = {{"chartXField", "month"}, {"chartYField", "sales"}, {"kpiFields", "sales, region"}};
  struct Case {
    const char* template_id;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The figures follow from the two sales, 10 and 20.5. The line's first point lies at 230 - 10 /
  // 20.5 * 210 = 127.6, written as 128, and January's share of the pie is 10 / 30.5 = 32.8%. An
  // unknown template falls back to the plain table.
  const Case cases[] = {
      {"summary", {"30,50</div>", "Average: 15,25 \u00b7 N: 2", "Unique values: 2"}, {"<table", "<svg"}},
      {"bar_chart", {"<rect x=\"", ">sales by month</div>"}, {"<table", "<polyline"}},
      {"line_chart", {"<polyline points=\"60,128 660,20\""}, {"<table"}},
      {"pie_chart", {"Jan (32.8%)", "<path d="}, {"<table"}},
      {"mixed", {"Unique values: 2", "<rect x=\"", ">Dati dettagliati</div><table", "color:#333;margin-bottom:12px"}, {}},
      {"nonsense", {"<table"}, {"<svg", "Unique values"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.template_id);
    // report() accepts a single collected row, so the row of the previous template has to go
    // first.
    sink().clear();
    Json props = base;
    props["templateId"] = c.template_id;
    auto row = report(kMonthlySales, props);
    ASSERT_TRUE(row.ok()) << row.error();
    const std::string html = test::text_field(*row, "content");
    // The piece "<rect x=" finds bars and not the drawing's white background, whose rect begins
    // with its width.
    for (const std::string& p : c.present) EXPECT_NE(html.find(p), std::string::npos) << p;
    for (const std::string& a : c.absent) EXPECT_EQ(html.find(a), std::string::npos) << a;
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg"));  // nothing loaded from elsewhere
  }
}

TEST_F(ReportGeneratorNode, KpiCardsFromTheFirstFourFields) {
  // Without kpiFields the cards come from the first row's fields in order of name, leaving out
  // _dq: alpha, beta, delta and gamma. Zeta is the fifth and gets no card, although it is written
  // first.
  const Json rows = Json::array({{{"zeta", 1}, {"alpha", 10}, {"_dq", nullptr}, {"beta", "a"}, {"gamma", 1},
                                  {"delta", "x"}},
                                 {{"alpha", "2.5"}, {"beta", "b"}, {"delta", 1}},
                                 {{"alpha", nullptr}, {"beta", "a"}}});
  auto row = report(rows, {{"templateId", "summary"}});
  ASSERT_TRUE(row.ok()) << row.error();
  const std::string html = test::text_field(*row, "content");
  const std::size_t a = html.find(">alpha</div>");
  const std::size_t b = html.find(">beta</div>");
  const std::size_t d = html.find(">delta</div>");
  const std::size_t g = html.find(">gamma</div>");
  ASSERT_NE(g, std::string::npos);
  // npos is larger than any position, so with gamma known to be found, this ascending chain also
  // proves that the other three were found.
  EXPECT_TRUE(a < b && b < d && d < g);
  EXPECT_EQ(html.find(">zeta</div>"), std::string::npos);
  // Alpha adds the number 10 and the numeric text "2.5" to 12.5. The null is left out of the count
  // too, which makes the average 12.5 / 2 = 6.25.
  EXPECT_NE(html.find(">12,50</div>"), std::string::npos);
  EXPECT_NE(html.find("Average: 6,25 \u00b7 N: 2"), std::string::npos);
  EXPECT_NE(html.find(">2</div><div style=\"font-size:11px;color:rgba(255,255,255,.5)\">Unique values: 2"),
            std::string::npos);  // beta a, b, a and delta x, 1
}

TEST_F(ReportGeneratorNode, NoInputIsRefused) {
  // The node stands alone without an edge. This differs from a connected source that delivers no
  // rows, which gives a report. The expected text is the node's own message behind the session's
  // "Node r failed" prefix.
  auto r = run_session(lane("L", {node("r", "report_generator")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node r failed: report_generator r: no connected input. Connect a data flow.");
}

// The used area of the workbook's only sheet, cell by cell ("" for an empty one).
std::vector<std::vector<formats::Cell>> sheet_cells(const std::string& bytes, std::vector<std::string>& names) {
  velmora::test::TempDir dir;
  const std::string path = dir.write("r.xlsx", bytes);
  auto book = formats::open_workbook_as(path, formats::WorkbookKind::Xlsx);
  // The fatal gtest assertions need a function that returns void, so a failure is recorded here
  // and the function then returns an empty grid by hand.
  if (!book) ADD_FAILURE() << book.error();
  if (!book) return {};
  names = (*book)->sheet_names();
  auto sheet = (*book)->read_sheet(names.front());
  if (!sheet) ADD_FAILURE() << sheet.error();
  if (!sheet) return {};
  // Cells that no span covers keep their default value, so gaps in the sheet need no handling of
  // their own.
  std::vector<std::vector<formats::Cell>> grid(sheet->height, std::vector<formats::Cell>(sheet->width));
  // The reader gives runs, not single cells: a block repeats its row and a span repeats its cell.
  // A block at row 2 repeated 3 times, with a span at column 1 of count 2, fills rows 2 to 4 in
  // columns 1 and 2.
  for (const auto& block : sheet->blocks)
    for (std::size_t r = 0; r < block.repeat; ++r)
      for (const auto& span : block.spans)
        for (std::size_t k = 0; k < span.count; ++k) {
          const std::size_t y = block.row + r;
          const std::size_t x = span.column + k;
          // The bounds test keeps a run that exceeds the stated height or width from writing past
          // the grid, and turns it into a test failure.
          if (y < grid.size() && x < grid[y].size()) grid[y][x] = span.cell;
          else ADD_FAILURE() << "cell outside the used area at " << y << "," << x;
        }
  return grid;
}

TEST_F(ReportGeneratorNode, ExcelWorkbookReadBack) {
  // The amounts cover a number, a word and a numeric text too large for a double. The second row
  // has a null day and the third has none at all.
  const Json rows = Json::array({{{"name", "five"}, {"amount", 5}, {"day", "2024-03-05"}, {"_dq", {{"score", 1}}}},
                                 {{"name", "x"}, {"amount", "five"}, {"day", nullptr}},
                                 {{"name", "y"}, {"amount", "1e400"}}});
  const std::string columns =
      R"([{"field":"name","label":"Name"},{"field":"amount","type":"currency"},{"field":"day","type":"date"},
          {"field":"missing_one"}])";
  auto row = report(rows, {{"outputFormat", "excel"}, {"columns", columns}, {"filename", "book"}});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(test::text_field(*row, "content_type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The name had no extension, so .xlsx is added, where "summary.htm" above was left alone.
  EXPECT_EQ(test::text_field(*row, "filename"), "book.xlsx");
  EXPECT_EQ(test::text_field(*row, "format"), "excel");
  // The workbook is binary, but the row's content is a text field, so it is carried as base64 and
  // decoded before opening.
  auto bytes = base64::decode_strict(test::text_field(*row, "content"));
  ASSERT_TRUE(bytes);
  std::vector<std::string> names;
  auto grid = sheet_cells(*bytes, names);
  EXPECT_EQ(names, std::vector<std::string>{"Sheet1"});
  // One heading row and three data rows. The fourth column counts towards the width through its
  // heading alone, since no row has a value for it.
  ASSERT_EQ(grid.size(), 4u);
  ASSERT_EQ(grid[0].size(), 4u);
  auto text = [&](std::size_t r, std::size_t c) { return grid[r][c].text; };
  // A label is used as written; a column without one gets its field name in capitals with
  // underscores turned into blanks.
  EXPECT_EQ(text(0, 0), "Name");
  EXPECT_EQ(text(0, 1), "AMOUNT");
  EXPECT_EQ(text(0, 3), "MISSING ONE");
  EXPECT_EQ(text(1, 0), "five");
  // The reader may report a whole number as either kind, so both are accepted and the value is
  // compared as a double.
  EXPECT_TRUE(grid[1][1].kind == formats::CellKind::Float || grid[1][1].kind == formats::CellKind::Int);
  EXPECT_EQ(grid[1][1].kind == formats::CellKind::Int ? double(grid[1][1].integer) : grid[1][1].number, 5.0);
  EXPECT_EQ(grid[1][2].kind, formats::CellKind::Text);
  // The date type does not reformat the value here: the cell holds the source text, not a
  // day-first date as in the HTML table.
  EXPECT_EQ(text(1, 2), "2024-03-05");
  EXPECT_EQ(grid[2][1].kind, formats::CellKind::Text);
  EXPECT_EQ(text(2, 1), "five");
  EXPECT_EQ(grid[3][1].kind, formats::CellKind::Text);  // an infinity has no number cell
  EXPECT_EQ(text(3, 1), "1e400");
  // Missing and Null values: the writer keeps no empty text, so the cells read back empty.
  EXPECT_EQ(grid[2][2].kind, formats::CellKind::Empty);
  EXPECT_EQ(grid[1][3].kind, formats::CellKind::Empty);

  sink().clear();
  row = report(Json::array(), {{"outputFormat", "excel"}});
  ASSERT_TRUE(row.ok()) << row.error();
  bytes = base64::decode_strict(test::text_field(*row, "content"));
  ASSERT_TRUE(bytes);
  // Without rows there are no columns to derive, so not even a heading row is written. An
  // unreadable workbook would also give an empty grid, but sheet_cells would have recorded a
  // failure by then.
  EXPECT_TRUE(sheet_cells(*bytes, names).empty());
}

}  // namespace
}  // namespace velmora::engine::test
