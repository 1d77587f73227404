#pragma once
// The report as a plain xlsx sheet: a header row and one row per input row, numbers as number
// cells in the number and currency columns, everything else as text.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "nodes/report_generator/report_settings.h"
#include "plan/row.h"

namespace velmora::nodes::report_generator {

// The workbook's bytes. Blocking (the writer saves through a private temporary folder): call
// it on the blocking pool. Errors: "xlsx header: {}", the writer's text for a data cell,
// "xlsx save: {}".
Result<std::string> write_report_xlsx(const std::vector<plan::Row>& rows, const std::vector<ColumnConfig>& columns,
                                      std::string_view dq_field);

}  // namespace velmora::nodes::report_generator
