#pragma once
// What a report_generator node reads from its props: the fifteen texts, the configured
// columns with their conditional formats, and the colours of the chosen theme.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::report_generator {

// One conditional format of a column.
struct CellRule {
  std::string condition;  // lt gt lte gte eq neq contains is_null not_null
  std::string value;
  std::string target;  // "row", else the cell
  std::string style;   // info success warning danger custom
  std::string icon;
  std::optional<std::string> bg_color;    // style "custom"
  std::optional<std::string> text_color;  // style "custom"
};

// One table or sheet column.
struct ColumnConfig {
  std::string field;
  std::string label;
  std::string type;                  // number currency date; anything else is text
  std::optional<std::string> total;  // sum avg count; "none" or absent: no total
  std::vector<CellRule> rules;
};

struct ReportSettings {
  std::string output_format = "html";
  std::string template_id = "table";
  std::string title = "Report";
  std::string subtitle;
  std::string filename = "report";
  std::string color_theme = "blue";
  std::string primary_color;
  std::string accent_color;
  std::string locale = "it";
  std::string dq_field = "_dq";
  std::vector<ColumnConfig> columns;
  std::vector<std::string> kpi_fields;
  std::string chart_x_field;
  std::string chart_y_field;
  std::string chart_title;  // already derived from the chart fields when left empty
};

ReportSettings read_report_settings(const plan::NodeSpec& spec);

// The JSON text of a column list; anything unreadable (bad JSON, a member of the wrong type
// or given twice, not an array) is the empty list. Colours that could leave their CSS value
// are dropped.
std::vector<ColumnConfig> parse_report_columns(std::string_view text);

// A colour is inserted into style attributes as it is, so only the characters of hex, named,
// rgb() and hsl() colours are let through.
bool is_safe_css_colour(std::string_view colour);

// The configured columns when any names a field; else one text column per field of the first
// row (dq field left out) in byte order; else none.
std::vector<ColumnConfig> effective_report_columns(const std::vector<ColumnConfig>& configured,
                                                   const std::vector<plan::Row>& rows, std::string_view dq_field);

// The first row's field names without the dq field, in byte order.
std::vector<std::string> sorted_field_names(const std::vector<plan::Row>& rows, std::string_view dq_field);

struct ReportPalette {
  // accent_base, header_band, header_text, row_even, row_odd, border_line, body_text, page_bg
  std::array<std::string_view, 8> slots;
  std::string_view accent_base() const { return slots[0]; }
  std::string_view header_band() const { return slots[1]; }
  std::string_view header_text() const { return slots[2]; }
  std::string_view row_even() const { return slots[3]; }
  std::string_view row_odd() const { return slots[4]; }
  std::string_view border_line() const { return slots[5]; }
  std::string_view body_text() const { return slots[6]; }
  std::string_view page_bg() const { return slots[7]; }
};

// The theme's palette with the primary and accent colours ("custom" may replace both) and
// whether the page is dark.
struct ReportColours {
  ReportPalette palette;
  std::string primary;
  std::string accent;
  bool dark = false;
};
ReportColours select_report_colours(const ReportSettings& settings);

}  // namespace velmora::nodes::report_generator
