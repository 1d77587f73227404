// The SVG charts: their fixed geometry, scaling, labels and colours.
#include <gtest/gtest.h>

#include "nodes/report_generator/report_charts.h"
#include "report_test_rows.h"

namespace velmora::nodes::report_generator::test {
namespace {

using json::Json;

// Names the two fields that values() fills and a fixed title, so a test varies only the rows and,
// through the JSON text of the columns, the colour rules. The default "[]" parses to no columns,
// so no rule can recolour a mark.
ReportSettings chart_settings(std::string columns = "[]") {
  ReportSettings s;
  s.chart_x_field = "k";
  s.chart_y_field = "v";
  s.chart_title = "v by k";
  s.columns = parse_report_columns(columns);
  return s;
}

// Labels the rows c0, c1 and so on in argument order. A value may be any Json, so texts and
// negative numbers can be charted as well as plain counts.
Json values(std::initializer_list<Json> vs) {
  Json rows = Json::array();
  int i = 0;
  for (const Json& v : vs) rows.push_back({{"k", "c" + std::to_string(i++)}, {"v", v}});
  return rows;
}

// The search resumes one character past the last hit, so overlapping occurrences are counted too.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(ReportCharts, BarChartOfOneRowWhole) {
  const std::string grid =
      "<line x1=\"60\" y1=\"{Y}\" x2=\"660\" y2=\"{Y}\" stroke=\"#ddd\" stroke-width=\"1\"/><text x=\"54\" y=\"{T}\" "
      "text-anchor=\"end\" font-size=\"10\" fill=\"#888\" font-family=\"sans-serif\">{L}</text>";
  // Each replace uses up the first mark still left in the text, which is why the {Y} call stands
  // twice: the first fills y1, the second y2.
  auto line = [&](const char* y, const char* t, const char* l) {
    std::string s = grid;
    s.replace(s.find("{Y}"), 3, y);
    s.replace(s.find("{Y}"), 3, y);
    s.replace(s.find("{T}"), 3, t);
    s.replace(s.find("{L}"), 3, l);
    return s;
  };
  // The plot runs from x 60 to 660 and from y 230 up to 20. With 5 as the largest value the grid
  // levels are 0, 1.25, 2.5, 3.75 and 5, printed as 0, 1, 3, 4 and 5. The line for 1.25 lies at
  // 230 - 210 / 4 = 177.5, written as 178. The single bar takes the full 600 less 4 on either
  // side, hence x 64 and width 592.
  const std::string expected =
      "<div style=\"margin:24px 0\"><div style=\"font-size:14px;font-weight:600;color:#333;margin-bottom:10px;"
      "text-align:center\">v by k</div><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"680\" height=\"300\" "
      "style=\"max-width:100%;display:block;margin:0 auto\"><rect width=\"680\" height=\"300\" fill=\"white\" rx=\"4\"/>" +
      line("230", "234", "0") + line("178", "182", "1") + line("125", "129", "3") + line("73", "77", "4") +
      line("20", "24", "5") +
      "<rect x=\"64\" y=\"20\" width=\"592\" height=\"210\" fill=\"#4a9eff\" rx=\"3\" opacity=\"0.9\"/><text x=\"360\" "
      "y=\"16\" text-anchor=\"middle\" font-size=\"10\" fill=\"#4a9eff\" font-family=\"sans-serif\" "
      "font-weight=\"600\">5</text><text x=\"360\" y=\"248\" text-anchor=\"middle\" font-size=\"11\" fill=\"#555\" "
      "font-family=\"sans-serif\">&lt;a&gt;</text>"
      "<line x1=\"60\" y1=\"20\" x2=\"60\" y2=\"230\" stroke=\"#999\" stroke-width=\"1.5\"/><line x1=\"60\" y1=\"230\" "
      "x2=\"660\" y2=\"230\" stroke=\"#999\" stroke-width=\"1.5\"/></svg></div>";
  EXPECT_EQ(render_bar_chart(report_rows(Json::array({{{"k", "<a>"}, {"v", 5}}})), chart_settings(), report_colours()),
            expected);
}

TEST(ReportCharts, BarGeometryAndScale) {
  const ReportColours blue = report_colours();
  std::string bars = render_bar_chart(report_rows(values({10, 20, 40})), chart_settings(), blue);
  // Three rows share 600 units, 200 each. The third slot starts at 460, so its bar stands at 464
  // with a width of 192, and 40, the largest value, fills the whole height of 210.
  EXPECT_NE(bars.find("<rect x=\"464\" y=\"20\" width=\"192\" height=\"210\""), std::string::npos);
  // The text "12 abc" is not read as 12, or the scale would reach 12. With nothing above zero, all
  // three bars keep the minimum height of 2.
  bars = render_bar_chart(report_rows(values({0, -3, "12 abc"})), chart_settings(), blue);
  EXPECT_EQ(count_of(bars, "height=\"2\" fill="), 3u);
  EXPECT_NE(bars.find(">1</text>"), std::string::npos);  // M = 1
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"k", i}, {"v", i}});
  // A hundred rows leave slots of 6 units, less than the gap of 8, so the width stops at its
  // minimum of 8 instead of turning negative.
  EXPECT_EQ(count_of(render_bar_chart(report_rows(hundred), chart_settings(), blue), "width=\"8\""), 100u);
  ReportSettings unset = chart_settings();
  // An unset field and an empty row list both give an empty string, not a frame without bars.
  unset.chart_x_field.clear();
  EXPECT_EQ(render_bar_chart(report_rows(values({1})), unset, blue), "");
  EXPECT_EQ(render_bar_chart({}, chart_settings(), blue), "");
}

TEST(ReportCharts, MarkColoursFollowTheYColumnRules) {
  const ReportSettings s = chart_settings(
      R"([{"field":"v","rules":[{"condition":"gt","value":"100","style":"custom","bgColor":""},
                                {"condition":"gt","value":"50","style":"danger"},
                                {"condition":"lt","value":"0","style":"custom","textColor":"#010203"}]}])");
  const auto rows = report_rows(values({150, 60, -1, 10}));
  // 150 matches the first rule, but its background is empty and it sets no text colour, so the
  // search goes on to the danger rule.
  EXPECT_EQ(rule_chart_colour(rows[0], s, "#acc", false), "#e74c3c");  // the empty colour yields nothing
  EXPECT_EQ(rule_chart_colour(rows[1], s, "#acc", true), "#ff5f57");
  // A custom rule without a background lends its text colour to the mark. The next value, 10,
  // matches no rule and keeps the colour passed in.
  EXPECT_EQ(rule_chart_colour(rows[2], s, "#acc", false), "#010203");
  EXPECT_EQ(rule_chart_colour(rows[3], s, "#acc", false), "#acc");
}

TEST(ReportCharts, LinePointsAndLabels) {
  const ReportColours blue = report_colours();
  // A line needs two points, so one row gives an empty string.
  EXPECT_EQ(render_line_chart(report_rows(values({1})), chart_settings(), blue), "");
  const std::string two = render_line_chart(report_rows(values({0.5, 0.5})), chart_settings(), blue);
  // Both points sit halfway up, at 230 - 0.5 * 210 = 125, because the top of the scale is at least
  // 1; scaled to their own maximum they would lie at 20. The polygon below is the same line closed
  // along the baseline at 230.
  EXPECT_NE(two.find("<polyline points=\"60,125 660,125\""), std::string::npos);
  EXPECT_NE(two.find("<polygon points=\"60,230 60,125 660,125 660,230\" fill=\"#4a9eff\""), std::string::npos);
  Json forty = Json::array();
  for (int i = 0; i < 40; ++i) forty.push_back({{"k", "p" + std::to_string(i)}, {"v", i}});
  const std::string many = render_line_chart(report_rows(forty), chart_settings(), blue);
  // Indexes 0, 3, 6 up to 39 make 14 labels; y 248 is the height of the category labels, so the
  // axis numbers are not counted.
  EXPECT_EQ(count_of(many, "y=\"248\""), 14u);  // every third point from the first
  EXPECT_NE(many.find(">p0</text>"), std::string::npos);
  EXPECT_NE(many.find(">p3</text>"), std::string::npos);
  EXPECT_EQ(many.find(">p1</text>"), std::string::npos);
  const std::string negative = render_line_chart(report_rows(values({-10, 10})), chart_settings(), blue);
  // Unlike the bars, the line's scale reaches down to a negative minimum: -10 lies on the baseline
  // and 10 at the top.
  EXPECT_NE(negative.find("points=\"60,230 660,20\""), std::string::npos);
  EXPECT_NE(negative.find(">-10</text>"), std::string::npos);
}

TEST(ReportCharts, PieSlicesLegendAndHeight) {
  const ReportColours blue = report_colours();
  const std::string pie = render_pie_chart(report_rows(values({1, 1, 2})), chart_settings(), blue);
  EXPECT_EQ(count_of(pie, "(25.0%)"), 2u);
  EXPECT_NE(pie.find("(50.0%)"), std::string::npos);
  // Slices start at the top of a circle centred on 140,130 with radius 100 and run clockwise, so
  // the first quarter ends at 240,130.
  EXPECT_NE(pie.find("<path d=\"M 140 130 L 140.0 30.0 A 100 100 0 0 1 240.0 130.0 Z\" fill=\"#4a9eff\""), std::string::npos);
  // The half slice closes the circle back at the top. Exactly 180 degrees keeps the large-arc flag
  // at 0.
  EXPECT_NE(pie.find("A 100 100 0 0 1 140.0 30.0 Z\" fill=\"#ffb347\""), std::string::npos);
  EXPECT_NE(pie.find(">50%</text>"), std::string::npos);
  EXPECT_NE(pie.find("width=\"560\" height=\"280\""), std::string::npos);

  // A total of zero must not be divided by: no slice is drawn, yet both legend entries remain with
  // 0.0%.
  const std::string zeros = render_pie_chart(report_rows(values({0, 0})), chart_settings(), blue);
  EXPECT_EQ(zeros.find("<path"), std::string::npos);
  EXPECT_EQ(count_of(zeros, "(0.0%)"), 2u);

  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back({{"k", i}, {"v", 1}});
  const std::string big = render_pie_chart(report_rows(twelve), chart_settings(), blue);
  // Legend entries stand 20 apart from y 20, so the twelfth lies at 20 + 11 * 20 = 240 and the
  // drawing grows from 280 to 304 to hold it. That entry takes the first entry's colour again.
  EXPECT_NE(big.find("width=\"560\" height=\"304\""), std::string::npos);
  EXPECT_NE(big.find("<rect x=\"295\" y=\"20\" width=\"12\" height=\"12\" fill=\"#4a9eff\""), std::string::npos);
  EXPECT_NE(big.find("<rect x=\"295\" y=\"240\" width=\"12\" height=\"12\" fill=\"#4a9eff\""), std::string::npos);
}

}  // namespace
}  // namespace velmora::nodes::report_generator::test
