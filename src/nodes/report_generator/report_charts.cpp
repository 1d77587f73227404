/*
 * Draws bar, line and pie charts as HTML blocks with inline SVG, built up as strings. Each
 * renderer returns an empty string when the axis fields are not set or there are too few rows;
 * otherwise it reads the values, fixes the scale and adds the shapes in painting order, later ones
 * on top. Bar and line charts share a fixed plot area, x from 60 to 660 and y from 20 to 230,
 * through the grid, axis and frame helpers. SVG's y grows downwards, so heights are subtracted
 * from 230.
 */
#include "nodes/report_generator/report_charts.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "nodes/report_generator/report_table.h"
#include "nodes/report_generator/report_text.h"
#include "plan/value.h"

namespace velmora::nodes::report_generator {
namespace {

constexpr std::string_view kSvgOpen = "<svg xmlns=\"http://www.w3.org/2000/svg\"";

// A missing field or a value without a numeric reading counts as 0, so the row keeps its place in
// the chart.
double chart_field_number(const plan::Row& row, std::string_view field) {
  const plan::Value* v = plan::get_row_field(row, field);
  if (!v) return 0;
  return plan::numeric_reading(*v).value_or(0.0);
}

std::string chart_label(const plan::Row& row, std::string_view field, std::size_t n) {
  const plan::Value* v = plan::get_row_field(row, field);
  // Shortened before escaping, so the cut cannot fall inside an entity such as &amp;.
  return escape_html(truncate_text(v ? plan::value_to_text(*v) : std::string(), n));
}

std::string chart_title_block(const ReportSettings& s) {
  if (s.chart_title.empty()) return {};
  return fill_template(
      "<div style=\"font-size:14px;font-weight:600;color:#333;margin-bottom:10px;text-align:center\">{}</div>",
      {escape_html(s.chart_title)});
}

// The content is appended after the template has been filled, so braces in it are not read as
// placeholders here.
std::string chart_frame(const ReportSettings& s, double width, double height, const std::string& content) {
  return "<div style=\"margin:24px 0\">" + chart_title_block(s) + std::string(kSvgOpen) +
         fill_template(" width=\"{:.0}\" height=\"{:.0}\" style=\"max-width:100%;display:block;margin:0 auto\">"
                       "<rect width=\"{:.0}\" height=\"{:.0}\" fill=\"white\" rx=\"4\"/>",
                       {width, height, width, height}) +
         content + "</svg></div>";
}

std::string chart_grid_line(double f, const std::string& label) {
  // Fraction 0 lies on the axis at 230 and 1 at the top at 20; 0.25 gives 230 - 52 = 178.
  const double y = 230 - std::floor(210 * f);
  return fill_template(
      "<line x1=\"{:.0}\" y1=\"{:.0}\" x2=\"{:.0}\" y2=\"{:.0}\" stroke=\"#ddd\" stroke-width=\"1\"/><text x=\"{:.0}\" "
      "y=\"{:.0}\" text-anchor=\"end\" font-size=\"10\" fill=\"#888\" font-family=\"sans-serif\">{}</text>",
      {60.0, y, 660.0, y, 54.0, y + 4, escape_html(label)});
}

std::string chart_axes() {
  const std::string_view axis =
      "<line x1=\"{:.0}\" y1=\"{:.0}\" x2=\"{:.0}\" y2=\"{:.0}\" stroke=\"#999\" stroke-width=\"1.5\"/>";
  return fill_template(axis, {60.0, 20.0, 60.0, 230.0}) + fill_template(axis, {60.0, 230.0, 660.0, 230.0});
}

// The line chart asks for two rows because it divides by n - 1.
bool charts_configured(const std::vector<plan::Row>& rows, const ReportSettings& s, std::size_t min_rows) {
  return rows.size() >= min_rows && !s.chart_x_field.empty() && !s.chart_y_field.empty();
}

constexpr double kFractions[] = {0, 0.25, 0.5, 0.75, 1};

}  // namespace

// The first rule that holds and yields a colour wins; a rule with any other style lets the search
// go on. Without a match, or without a column configured for the y field, the accent is used.
std::string rule_chart_colour(const plan::Row& row, const ReportSettings& s, std::string_view accent, bool dark) {
  const auto column = std::find_if(s.columns.begin(), s.columns.end(),
                                   [&](const ColumnConfig& c) { return c.field == s.chart_y_field; });
  if (column == s.columns.end()) return std::string(accent);
  for (const CellRule& r : column->rules) {
    if (!rule_condition_holds(row, s.chart_y_field, r)) continue;
    if (r.style == "warning") return "#f39c12";
    if (r.style == "success") return "#27ae60";
    if (r.style == "danger") return dark ? "#ff5f57" : "#e74c3c";
    if (r.style == "info") return "#2980b9";
    if (r.style == "custom") {
      // A background colour that is present but empty ends this rule without looking at the text
      // colour.
      if (r.bg_color) {
        if (!r.bg_color->empty()) return *r.bg_color;
      } else if (r.text_color && !r.text_color->empty()) {
        return *r.text_color;
      }
    }
  }
  return std::string(accent);
}

std::string render_bar_chart(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours) {
  if (!charts_configured(rows, s, 1)) return {};
  const double n = static_cast<double>(rows.size());
  std::vector<double> values;
  // Starting at 1 avoids a division by zero and keeps small values small: a largest value of 0.5
  // fills half the height.
  double top = 1;
  for (const plan::Row& r : rows) {
    values.push_back(chart_field_number(r, s.chart_y_field));
    if (values.back() > top) top = values.back();  // NaN never compares greater
  }
  // Leaves a gap of 8 between bars but never goes below a width of 8: 10 rows give 52, while 100
  // rows would give -2 and get 8.
  const double w = std::max(std::floor(600 / n - 8), 8.0);
  const double slot = 600 / n;
  std::string content;
  // Lines sit at exact fractions but labels are rounded: for a top of 10 they read 0, 3, 5, 8 and
  // 10.
  for (double f : kFractions) content += chart_grid_line(f, format_report_number(std::round(f * top), s.locale));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Zero and negative values still show as a bar 2 high.
    const double h = std::max(std::floor(values[i] / top * 210), 2.0);
    // Centres the bar in its slot: with 10 rows the slot is 60 and the bar 52, so the bar at index
    // 3 starts at 4 + 180 + 60 = 244.
    const double x = std::floor((slot - w) * 0.5) + std::floor(static_cast<double>(i) * slot) + 60;
    const double y = 230 - h;
    const std::string colour = rule_chart_colour(rows[i], s, colours.accent, colours.dark);
    content += fill_template(
        "<rect x=\"{:.0}\" y=\"{:.0}\" width=\"{:.0}\" height=\"{:.0}\" fill=\"{}\" rx=\"3\" opacity=\"0.9\"/><text "
        "x=\"{:.0}\" y=\"{:.0}\" text-anchor=\"middle\" font-size=\"10\" fill=\"{}\" font-family=\"sans-serif\" "
        "font-weight=\"600\">{}</text><text x=\"{:.0}\" y=\"{:.0}\" text-anchor=\"middle\" font-size=\"11\" "
        "fill=\"#555\" font-family=\"sans-serif\">{}</text>",
        {x, y, w, h, colour, x + w / 2, y - 4, colour, escape_html(format_report_number(values[i], s.locale)),
         x + w / 2, 248.0, chart_label(rows[i], s.chart_x_field, 10)});
  }
  // Drawn last so that the axes lie over the bars.
  content += chart_axes();
  return chart_frame(s, 680, 300, content);
}

std::string render_line_chart(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours) {
  if (!charts_configured(rows, s, 2)) return {};
  const std::size_t n = rows.size();
  std::vector<double> values;
  // With these starting values the scale always includes 0 and 1, and extends below zero only when
  // a value is negative.
  double top = 1;
  double bottom = 0;
  for (const plan::Row& r : rows) {
    values.push_back(chart_field_number(r, s.chart_y_field));
    if (values.back() > top) top = values.back();
    if (values.back() < bottom) bottom = values.back();
  }
  const double range = std::fabs(top - bottom) < 2.220446049250313e-16 ? 1.0 : top - bottom;
  std::vector<double> xs;
  std::vector<double> ys;
  std::string polyline;
  for (std::size_t i = 0; i < n; ++i) {
    // Spreads the points from edge to edge: three rows land on 60, 360 and 660.
    xs.push_back(std::floor(static_cast<double>(i) / static_cast<double>(n - 1) * 600) + 60);
    // For values from -5 to 5 the range is 10, so 5 lies at 20, 0 at 125 and -5 at 230.
    ys.push_back(230 - std::floor((values[i] - bottom) / range * 210));
    if (i > 0) polyline.push_back(' ');
    polyline += fill_template("{:.0},{:.0}", {xs[i], ys[i]});
  }
  // Adds the two bottom corners to the line's points, which closes the shape for the shaded area.
  const std::string area = fill_template("{:.0},{:.0} {} {:.0},{:.0}", {60.0, 230.0, polyline, 660.0, 230.0});
  std::string content;
  for (double f : kFractions) content += chart_grid_line(f, format_report_number(std::round(f * range + bottom), s.locale));
  content += fill_template(
      "<polygon points=\"{}\" fill=\"{}\" opacity=\"0.1\"/><polyline points=\"{}\" fill=\"none\" stroke=\"{}\" "
      "stroke-width=\"2.5\" stroke-linejoin=\"round\"/>",
      {area, colours.accent, polyline, colours.accent});
  // Rounds n / 16 up so that at most 16 labels are drawn: 40 rows give a step of 3 and 14 labels.
  const std::size_t step = std::max<std::size_t>((n + 15) / 16, 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::string label;
    if (n <= 16 || i % step == 0) {
      label = fill_template(
          "<text x=\"{:.0}\" y=\"{:.0}\" text-anchor=\"middle\" font-size=\"11\" fill=\"#555\" "
          "font-family=\"sans-serif\">{}</text>",
          {xs[i], 248.0, chart_label(rows[i], s.chart_x_field, 10)});
    }
    // Each point takes its own rule colour, while the line keeps the accent. The circles follow
    // the line in the output and so cover it.
    content += fill_template("<circle cx=\"{:.0}\" cy=\"{:.0}\" r=\"4\" fill=\"{}\" stroke=\"white\" stroke-width=\"2\"/>{}",
                             {xs[i], ys[i], rule_chart_colour(rows[i], s, colours.accent, colours.dark), label});
  }
  content += chart_axes();
  return chart_frame(s, 680, 300, content);
}

std::string render_pie_chart(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours) {
  if (!charts_configured(rows, s, 1)) return {};
  // The accent leads the palette, and the colours repeat from the eleventh row on.
  const std::string_view kColours[] = {colours.accent, "#3ddc84", "#ffb347", "#a78bfa", "#22d3ee",
                                       "#f472b6",      "#ff5f57", "#84cc16", "#fb923c", "#e879f9"};
  std::vector<double> parts;
  double total = 0;
  for (const plan::Row& r : rows) {
    // Slices use absolute values, so -30 and 70 give 30% and 70%.
    parts.push_back(std::fabs(chart_field_number(r, s.chart_y_field)));
    total += parts.back();
  }
  // If all values are 0 no slice is drawn, and the legend lists each row with 0.0%.
  const double d = total == 0 ? 1.0 : total;
  std::string slices;
  std::string legend;
  // Starts at twelve o'clock. Growing angles run clockwise because y points down: a first slice of
  // 25% goes from (140, 30) to (240, 130).
  double theta = -std::numbers::pi / 2;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view colour = kColours[i % 10];
    const double p = parts[i] / d;
    if (p != 0) {  // NaN counts as not 0
      const double sigma = 2 * std::numbers::pi * p;
      slices += fill_template(
          "<path d=\"M {:.0} {:.0} L {:.1} {:.1} A {:.0} {:.0} 0 {} 1 {:.1} {:.1} Z\" fill=\"{}\" stroke=\"white\" "
          "stroke-width=\"2\"/>",
          {140.0, 130.0, 140 + 100 * std::cos(theta), 130 + 100 * std::sin(theta), 100.0, 100.0,
           sigma > std::numbers::pi ? "1" : "0", 140 + 100 * std::cos(theta + sigma),
           130 + 100 * std::sin(theta + sigma), colour});
      // Slices of 4% or less get no text inside; their share still appears in the legend.
      if (p > 0.04) {
        slices += fill_template(
            "<text x=\"{:.1}\" y=\"{:.1}\" text-anchor=\"middle\" dominant-baseline=\"middle\" font-size=\"11\" "
            "fill=\"white\" font-weight=\"600\" font-family=\"sans-serif\">{}%</text>",
            {140 + 65 * std::cos(theta + sigma / 2), 130 + 65 * std::sin(theta + sigma / 2),
             fixed_number(std::round(p * 100), 0)});
      }
      // The next slice starts where this one ends.
      theta += sigma;
    }
    const int y = 30 + 22 * static_cast<int>(i);
    legend += fill_template(
        "<rect x=\"295\" y=\"{}\" width=\"12\" height=\"12\" fill=\"{}\" rx=\"2\"/><text x=\"313\" y=\"{}\" "
        "font-size=\"11\" fill=\"#333\" font-family=\"sans-serif\">{} ({:.1}%)</text>",
        {std::to_string(y - 10), colour, std::to_string(y), chart_label(rows[i], s.chart_x_field, 22),
         parts[i] / d * 100});
  }
  const std::size_t n = rows.size();
  // The height grows with the legend from eleven rows on: 10 rows keep 280, 11 rows give 242 + 40
  // = 282.
  const std::size_t height = 22 * n < 242 ? 280 : 22 * n + 40;
  return "<div style=\"margin:24px 0\">" + chart_title_block(s) + std::string(kSvgOpen) +
         fill_template(" width=\"560\" height=\"{}\" style=\"max-width:100%;display:block;margin:0 auto\">"
                       "<rect width=\"560\" height=\"{}\" fill=\"white\" rx=\"4\"/>",
                       {std::to_string(height), std::to_string(height)}) +
         slices + legend + "</svg></div>";
}

}  // namespace velmora::nodes::report_generator
