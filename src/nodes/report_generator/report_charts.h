#pragma once
// The SVG charts of the HTML report: bars, a line and a pie, one mark per row in input order,
// with fixed pixel geometry. Each gives the empty text when it has nothing to draw.
#include <string>
#include <string_view>
#include <vector>

#include "nodes/report_generator/report_settings.h"
#include "plan/row.h"

namespace velmora::nodes::report_generator {

// The colour of a bar or line point: the first rule of the y column's conditional formats
// that holds and names a colour, else the accent.
std::string rule_chart_colour(const plan::Row& row, const ReportSettings& settings, std::string_view accent, bool dark);

std::string render_bar_chart(const std::vector<plan::Row>& rows, const ReportSettings& settings,
                             const ReportColours& colours);
std::string render_line_chart(const std::vector<plan::Row>& rows, const ReportSettings& settings,
                              const ReportColours& colours);
std::string render_pie_chart(const std::vector<plan::Row>& rows, const ReportSettings& settings,
                             const ReportColours& colours);

}  // namespace velmora::nodes::report_generator
