#pragma once
// The detail table of the HTML report: formatted cells, conditional formats, the marks of the
// data-quality member, the score column and the totals row; and the rule test the charts share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "nodes/report_generator/report_settings.h"
#include "plan/row.h"

namespace velmora::nodes::report_generator {

struct DQIssue {
  std::string field;
  std::string severity;
  std::string message;
  std::optional<std::string> action;
  std::optional<json::Json> original;  // null counts as absent
  bool repaired = false;
};

struct DQResult {
  double score = 0;
  bool valid = false;
  std::string level;
  bool repaired = false;
  std::vector<DQIssue> issues;
};

// The row's data-quality member read as an object or a positional array; none when it is
// missing, Null or of another shape.
std::optional<DQResult> read_dq_result(const plan::Row& row, std::string_view dq_field);

bool rule_condition_holds(const plan::Row& row, std::string_view field, const CellRule& rule);

// The first matching rule's colours; a rule aimed at the row gives only the row's colours.
struct CellStyle {
  std::optional<std::string> cell_bg;
  std::optional<std::string> cell_text;
  std::optional<std::string> border;
  std::optional<std::string> icon;
  std::optional<std::string> row_bg;
  std::optional<std::string> row_text;
};
CellStyle match_cell_style(const plan::Row& row, std::string_view field, const std::vector<CellRule>& rules, bool dark);

// The table markup, or the "No data available." paragraph without rows.
std::string render_report_table(const std::vector<plan::Row>& rows, const ReportSettings& settings,
                                const ReportColours& colours);

}  // namespace velmora::nodes::report_generator
