#pragma once
// The HTML report: one self-contained document (inline styles, no scripts, nothing loaded
// from elsewhere) with its header band, KPI cards and the body the template names.
#include <string>
#include <vector>

#include "base/datetime.h"
#include "nodes/report_generator/report_settings.h"
#include "plan/row.h"

namespace velmora::nodes::report_generator {

// The KPI cards in their wrapper; empty without rows.
std::string build_kpi_section(const std::vector<plan::Row>& rows, const ReportSettings& settings,
                              const ReportColours& colours);

// The document for the rows; `today` is the UTC date shown in the header.
std::string build_html_report(const std::vector<plan::Row>& rows, const ReportSettings& settings,
                              const ReportColours& colours, const datetime::LocalDateTime& today);

}  // namespace velmora::nodes::report_generator
