#pragma once
// Workbook formats ("xls", "xlsx", "xlsm", "xlsb", "ods", "excel"): one row per worksheet
// row of the used area that is not wholly empty, columns named by the header row or by
// position, values typed by their cells, then reshaped by the declared fields.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "formats/file_format_spec.h"
#include "formats/file_reader.h"
#include "formats/workbook.h"
#include "plan/value.h"

namespace velmora::formats {

// The text of a cell as header cells use it.
std::string cell_to_text(const Cell& cell);
// The value of a cell in a row.
plan::Value cell_value(const Cell& cell);

Result<void> read_workbook_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                const FileRowCallback& on_row, std::vector<std::string>& warnings);

}  // namespace velmora::formats
