// The report's settings reading (columns, colours) and its detail table: rule tests, style
// matching, data-quality marks, cell texts and the totals row.
#include <gtest/gtest.h>

#include "nodes/report_generator/report_table.h"
#include "report_test_rows.h"

namespace velmora::nodes::report_generator::test {
namespace {

using json::Json;

TEST(ReportColumns, ReadsTheListOrNothingAtAll) {
  // Unknown members such as "extra" are ignored, a null colour counts as not given, and the empty
  // object still yields a column, one without a field.
  auto cols = parse_report_columns(
      R"([{"field":"amount","label":"Amt","type":"currency","total":"sum","extra":1,
           "rules":[{"condition":"gt","value":"100","style":"danger","icon":"star","bgColor":null}]},{}])");
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].field, "amount");
  EXPECT_EQ(cols[0].total, "sum");
  ASSERT_EQ(cols[0].rules.size(), 1u);
  EXPECT_EQ(cols[0].rules[0].icon, "star");
  EXPECT_FALSE(cols[0].rules[0].bg_color);
  EXPECT_FALSE(cols[1].total);

  // One unreadable entry empties the whole list; the good entries are not kept. A known member
  // given twice is refused at either level, in a column or inside a rule.
  const char* unreadable[] = {
      R"([{"field":"a"},])",                       // trailing comma
      R"([{"field":"a","total":3}])",              // total of the wrong type
      R"([{"field":"a","field":"b"}])",            // a member given twice
      R"([{"rules":[{"style":"info","style":"x"}]}])",
      R"({"field":"a"})",                          // not an array
      "not json",
  };
  for (const char* text : unreadable) EXPECT_TRUE(parse_report_columns(text).empty()) << text;
  // The ban on repeated members covers known names alone: x stands twice here, and the column is
  // still read.
  EXPECT_EQ(parse_report_columns(R"([{"field":"a","x":1,"x":2}])").size(), 1u);
}

TEST(ReportColumns, DropsColoursThatCouldLeaveTheirStyleValue) {
  // The raw string uses J as its delimiter because the JSON contains a closing bracket followed by
  // a quote, which would end a plain one.
  auto cols = parse_report_columns(
      R"J([{"field":"a","rules":[{"style":"custom","bgColor":"red\"><script>x</script>","textColor":"rgb(1, 2, 3)"}]}])J");
  ASSERT_EQ(cols.size(), 1u);
  // A refused colour becomes an empty text, which is not the same as one that was not given: the
  // null colour in the test above leaves bg_color unset.
  EXPECT_EQ(cols[0].rules[0].bg_color, "");
  EXPECT_EQ(cols[0].rules[0].text_color, "rgb(1, 2, 3)");
  // A valid beginning is not enough, as "rgb(1,2,3) url(x)" shows: the whole text has to be a
  // colour. Semicolons and colons are refused because they could start another declaration in the
  // style attribute.
  for (const char* refused : {"url(x)", "red url(x)", "rgb(1,2,3) url(x)", "image(red)", "a;b", "x:y"})
    EXPECT_FALSE(is_safe_css_colour(refused)) << refused;
  // Function names match in either case, and the empty text passes because it adds nothing to a
  // style.
  for (const char* kept : {"#fff", "red", "RGBA(1, 2, 3, .5)", "hsl(10, 50%, 40%)", ""})
    EXPECT_TRUE(is_safe_css_colour(kept)) << kept;
  ReportSettings s;
  s.color_theme = "custom";
  s.primary_color = "#123456;background:url(http://x)";
  s.accent_color = "hsl(10, 50%, 40%)";
  const ReportColours c = select_report_colours(s);
  // The two colours are judged separately: the refused primary falls back to the blue theme's,
  // while the accent is kept.
  EXPECT_EQ(c.primary, "#1a3a6a");
  EXPECT_EQ(c.accent, "hsl(10, 50%, 40%)");
}

TEST(ReportColumns, DerivesColumnsFromTheFirstRowWhenNoneNamesAField) {
  const auto rows = report_rows(Json::array({{{"zeta", 1}, {"_dq", nullptr}, {"unit_price", 2}}}));
  // Two entries without a field name count as no configuration, so the columns come from the first
  // row instead.
  std::vector<ColumnConfig> blank(2);
  const auto cols = effective_report_columns(blank, rows, "_dq");
  ASSERT_EQ(cols.size(), 2u);
  // The derived columns are in order of field name, not in the order written, and the data-quality
  // field is left out.
  EXPECT_EQ(cols[0].field, "unit_price");
  EXPECT_EQ(cols[0].label, "UNIT PRICE");
  EXPECT_EQ(cols[1].field, "zeta");
  blank[1].field = "zeta";
  EXPECT_EQ(effective_report_columns(blank, rows, "_dq").size(), 2u);  // the blank entry stays
  // With neither columns nor rows there is nothing to derive from, and the result is empty.
  EXPECT_TRUE(effective_report_columns({}, {}, "_dq").empty());
}

TEST(ReportColours, ThemesAndTheDarkFlag) {
  EXPECT_EQ(report_colours("dark").palette.page_bg(), "#0f1117");
  EXPECT_TRUE(report_colours("dark").dark);
  EXPECT_EQ(report_colours("green").primary, "#1a4a2a");
  // An unknown theme name gives the blue colours. "custom" does so here as well, because this
  // function gets only the name; select_report_colours is the one that sees the user's own
  // colours.
  EXPECT_EQ(report_colours("purple").primary, "#1a3a6a");
  EXPECT_EQ(report_colours("custom").accent, "#4a9eff");
}

// The defaults describe the usual rule: the info style, and an empty target, which colours the
// cell and not the row.
CellRule rule(std::string condition, std::string value, std::string style = "info", std::string target = "") {
  CellRule r;
  r.condition = std::move(condition);
  r.value = std::move(value);
  r.style = std::move(style);
  r.target = std::move(target);
  return r;
}

TEST(ReportRules, ConditionsOnTextsNumbersAndEmptiness) {
  // The fields stand for the kinds of value a rule can meet: a number, a text with a letter
  // outside ASCII, a numeric text, a null and an empty text. "missing" is not in the row at all.
  const plan::Row row = report_row({{"n", 150}, {"s", "OK Straße"}, {"t", "12"}, {"z", nullptr}, {"e", ""}});
  struct Case {
    const char* field;
    CellRule r;
    bool holds;
  };
  // Ordering conditions need a number on both sides, so gt on a plain text fails. Text conditions
  // ignore case, yet "ß" does not equal "ss". A missing field reads as an empty text, which
  // contains "", and an empty text passes is_null just as a null does. The unknown condition
  // "between" does not hold.
  const Case cases[] = {
      {"n", rule("gt", "100"), true},         {"n", rule("lt", "100"), false},
      {"t", rule("gte", "12"), true},         {"t", rule("lte", " 12"), false},  // rule number untrimmed
      {"s", rule("gt", "1"), false},          {"s", rule("eq", "ok strasse"), false},
      {"s", rule("contains", "straße"), true}, {"s", rule("eq", "OK STRASSE"), false},
      {"s", rule("neq", "x"), true},          {"missing", rule("contains", ""), true},
      {"z", rule("is_null", ""), true},       {"e", rule("is_null", ""), true},
      {"n", rule("not_null", ""), true},      {"n", rule("between", "1"), false},
      {"n", rule("eq", "150"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_condition_holds(row, c.field, c.r), c.holds) << c.field << " " << c.r.condition << " " << c.r.value;
  EXPECT_TRUE(rule_condition_holds(report_row({{"s", "ok"}}), "s", rule("eq", "OK")));
}

TEST(ReportRules, FirstMatchingRuleGivesTheColours) {
  const plan::Row row = report_row({{"n", 150}});
  // 150 satisfies both rules, so the order of the list decides and danger wins over warning.
  const std::vector<CellRule> rules = {rule("gt", "100", "danger"), rule("gt", "10", "warning")};
  CellStyle light = match_cell_style(row, "n", rules, false);
  EXPECT_EQ(light.cell_bg, "#fff0f0");
  EXPECT_EQ(light.border, "#e74c3c");
  EXPECT_EQ(match_cell_style(row, "n", rules, true).border, "#ff5f57");
  // With the target "row" the colours move to the row's fields, and the cell's background and
  // border stay unset. The icon is given all the same, because it stands beside the value.
  CellRule whole = rule("gt", "1", "success", "row");
  whole.icon = "check";
  CellStyle r = match_cell_style(row, "n", {whole}, false);
  EXPECT_EQ(r.row_bg, "#f0fff4");
  EXPECT_EQ(r.row_text, "#1e8449");
  EXPECT_FALSE(r.cell_bg);
  EXPECT_FALSE(r.border);
  EXPECT_EQ(r.icon, "\u2713");
}

TEST(ReportDq, ReadsObjectsAndArraysAndRefusesOtherShapes) {
  // The result may be an object while its issues are arrays read by position: here the field, the
  // severity and the message.
  auto r = read_dq_result(report_row({{"_dq", {{"score", 0.7}, {"valid", true}, {"issues", Json::array({Json::array({"a", "warn", "m"})})}}}}), "_dq");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->score, 0.7);
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].severity, "warn");
  // An array may stop early: score, valid and level are enough. One with six entries is refused.
  EXPECT_TRUE(read_dq_result(report_row({{"_dq", Json::array({1, true, "warn"})}}), "_dq"));
  EXPECT_FALSE(read_dq_result(report_row({{"_dq", Json::array({1, true, "", false, Json::array(), 6})}}), "_dq"));
  // A null score makes the whole result unreadable; it does not turn into 0. The next line shows
  // that JSON held in a text is not parsed either.
  EXPECT_FALSE(read_dq_result(report_row({{"_dq", {{"score", nullptr}}}}), "_dq"));
  EXPECT_FALSE(read_dq_result(report_row({{"_dq", "{\"score\":1}"}}), "_dq"));
  EXPECT_FALSE(read_dq_result(report_row({{"_dq", nullptr}}), "_dq"));
  EXPECT_FALSE(read_dq_result(report_row({{"x", 1}}), "_dq"));
}

// Builds the settings and renders in one call. The name of the data-quality field is left at its
// default, so rows mark their quality under _dq.
std::string table_of(const Json& rows, const std::string& columns, std::string locale = "it", std::string theme = "blue") {
  ReportSettings s;
  s.columns = parse_report_columns(columns);
  s.locale = std::move(locale);
  return render_report_table(report_rows(rows), s, report_colours(std::move(theme)));
}

TEST(ReportTable, CellTextsByColumnType) {
  const std::string cols =
      R"([{"field":"n","type":"number"},{"field":"c","type":"currency"},{"field":"d","type":"date"}])";
  struct Case {
    Json row;
    const char* it;
    const char* en;
  };
  // The first text is expected for the Italian locale, the second for English. The brackets around
  // them belong to the neighbouring tags, so the cell must hold exactly that text. For the
  // late-evening time at -05:00 the written day, the 5th, is printed, although it is already the
  // 6th in UTC. Values that do not fit the column's type appear as they are, escaped.
  const Case cases[] = {
      {{{"n", "1234.5"}}, ">1.234,50<", ">1,234.50<"},
      {{{"n", "n/a"}}, ">n/a<", ">n/a<"},
      {{{"c", 3}}, ">3,00 \u20ac<", ">$3.00<"},
      {{{"d", "2024-03-05T10:00:00Z"}}, ">05/03/2024<", ">03/05/2024<"},
      {{{"d", "2024-03-05T23:30:00-05:00x"}}, ">05/03/2024<", ">03/05/2024<"},
      {{{"d", "yesterday"}}, ">yesterday<", ">yesterday<"},
      {{{"d", "<b>"}}, ">&lt;b&gt;<", ">&lt;b&gt;<"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(table_of(Json::array({c.row}), cols).find(c.it), std::string::npos) << c.row.dump();
    EXPECT_NE(table_of(Json::array({c.row}), cols, "en").find(c.en), std::string::npos) << c.row.dump();
  }
  // No configured field exists in this row, so its cells show a dash.
  EXPECT_NE(table_of(Json::array({{{"x", 1}}}), cols).find(">\u2014<"), std::string::npos);
}

TEST(ReportTable, WholeTableWithRulesAndTotals) {
  // The two columns cover a rule with an icon and a sum on one side, and a field found in no row
  // on the other.
  const std::string cols =
      R"([{"field":"qty","label":"Qty <n>","type":"number","total":"sum",
           "rules":[{"condition":"gt","value":"10","style":"warning","icon":"arrow_up"}]},
          {"field":"nowhere","total":"count"}])";
  // The data rows alternate between two backgrounds. 1500 exceeds 10 and gets the warning colours
  // and the arrow, and whole numbers are printed without decimals. The totals are 5 + 1500 = 1.505
  // in Italian notation and a count of 2, which is the number of rows, since neither has the field
  // "nowhere".
  const std::string expected =
      "<table style=\"width:100%;border-collapse:collapse;border:1px solid #c8d4e8\"><thead><tr>"
      "<th style=\"padding:10px 14px;text-align:left;background:#1a3a6a;color:#ffffff;font-size:12px;font-weight:700;"
      "text-transform:uppercase;letter-spacing:.05em;white-space:nowrap;border-bottom:2px solid #4a9eff\">Qty &lt;n&gt;</th>"
      "<th style=\"padding:10px 14px;text-align:left;background:#1a3a6a;color:#ffffff;font-size:12px;font-weight:700;"
      "text-transform:uppercase;letter-spacing:.05em;white-space:nowrap;border-bottom:2px solid #4a9eff\">NOWHERE</th>"
      "</tr></thead><tbody>"
      "<tr style=\"background:#ffffff;color:#1a2535;\">"
      "<td style=\"padding:9px 14px;text-align:right;border-bottom:1px solid #c8d4e8;font-size:13px;\">5</td>"
      "<td style=\"padding:9px 14px;text-align:left;border-bottom:1px solid #c8d4e8;font-size:13px;\">\u2014</td></tr>"
      "<tr style=\"background:#e8f0fa;color:#1a2535;\">"
      "<td style=\"padding:9px 14px;text-align:right;border-bottom:1px solid #c8d4e8;font-size:13px;background:#fffbf0;"
      "color:#d35400;border-left:3px solid #f39c12;\">\u2191 1.500</td>"
      "<td style=\"padding:9px 14px;text-align:left;border-bottom:1px solid #c8d4e8;font-size:13px;\">\u2014</td></tr>"
      "<tr style=\"background:#ffffff\">"
      "<td style=\"padding:10px 14px;text-align:right;font-weight:700;border-top:2px solid #4a9eff;color:#1a2535\">1.505</td>"
      "<td style=\"padding:10px 14px;text-align:left;font-weight:700;border-top:2px solid #4a9eff;color:#1a2535\">2</td>"
      "</tr></tbody></table>";
  EXPECT_EQ(table_of(Json::array({{{"qty", 5}}, {{"qty", 1500}}}), cols), expected);
  // Configured columns do not produce a heading when there are no rows; the notice replaces the
  // whole table.
  EXPECT_EQ(table_of(Json::array(), cols), "<p style=\"color:#999;font-style:italic\">No data available.</p>");
  // "none" is a total in name only and must not cause a totals row. Without data-quality results
  // the top border occurs in that row alone, so its absence proves the point.
  EXPECT_EQ(table_of(Json::array({{{"qty", 5}}}), R"([{"field":"qty","total":"none"}])").find("border-top"),
            std::string::npos);
}

TEST(ReportTable, DataQualityMarksRowStylesAndScores) {
  const std::string cols =
      R"([{"field":"a","rules":[{"condition":"eq","value":"x","style":"success","target":"row"}]},{"field":"b"}])";
  // The first row is invalid but also matches the row rule, the second was repaired, the third has
  // the warn level with an error on one cell, and the last carries no result.
  const Json rows = Json::array({
      {{"a", "x"}, {"b", 1}, {"_dq", {{"score", 0.7}, {"valid", false}, {"issues", Json::array({
          {{"field", "b"}, {"severity", "info"}, {"message", "first"}},
          {{"field", "b"}, {"severity", "error"}, {"message", "later"}}})}}}},
      {{"a", "y"}, {"b", 2}, {"_dq", {{"score", 0.95}, {"valid", true}, {"repaired", true}, {"issues", Json::array({
          {{"field", "a"}, {"severity", "info"}, {"message", "m"}, {"original", "x"}, {"repaired", true}}})}}}},
      {{"a", "z"}, {"b", 3}, {"_dq", {{"score", 0.2}, {"valid", true}, {"level", "warn"}, {"issues", Json::array({
          {{"field", "a"}, {"severity", "error"}, {"message", "<bad>"}}})}}}},
      {{"a", "w"}},
  });
  const std::string html = table_of(rows, cols);
  // The rule's row background stays; the invalid row still gets its red top border.
  EXPECT_NE(html.find("<tr style=\"background:#f0fff4;color:#1e8449;border-top:2px solid #e74c3c;\">"), std::string::npos);
  // A cell shows the first issue listed for its field, even when a later one is more severe.
  EXPECT_EQ(html.find("later"), std::string::npos);
  EXPECT_NE(html.find(">70%</span>"), std::string::npos);
  // The score's colour falls in steps, as the three rows show: 95% is green, 70% orange and 20%
  // red.
  EXPECT_NE(html.find("color:#f39c12\">70%"), std::string::npos);
  // Here no rule matches, so the warn level supplies both the background and the thinner border.
  EXPECT_NE(html.find("<tr style=\"background:#fffbf0;color:#1a2535;border-top:1px solid #f39c12;\">"), std::string::npos);
  // A repaired issue adds the original value to its tooltip; the quotes around x are escaped
  // because they stand inside an attribute.
  EXPECT_NE(html.find("title=\"Riparato: m (era: &quot;x&quot;) \u2192 repair\""), std::string::npos);
  // The star after the score comes from the row's own repaired flag, which is separate from the
  // flag on the issue.
  EXPECT_NE(html.find("color:#27ae60\">95% \u2726</span>"), std::string::npos);
  EXPECT_NE(html.find("title=\"&lt;bad&gt;\""), std::string::npos);
  // An issue of error severity colours the cell itself and puts its mark after the value, so the
  // cell no longer ends right behind the z.
  EXPECT_NE(html.find("background:#fff0f0;color:#c0392b;border:1px solid #e74c3c;\">z<span"), std::string::npos);
  EXPECT_NE(html.find("color:#e74c3c\">20%"), std::string::npos);
  // The row without a result still gets a cell in the score column, a grey dash, which keeps its
  // cells in line with the heading.
  EXPECT_NE(html.find("color:#999\">\u2014</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("text-align:center\">DTS</th>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::nodes::report_generator::test
