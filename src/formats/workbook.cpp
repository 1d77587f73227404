#include "formats/workbook.h"

#include <cmath>

#include <fmt/format.h>

#include "base/datetime.h"

namespace velmora::formats {

Result<std::unique_ptr<Workbook>> open_workbook_as(const std::string& path, WorkbookKind kind) {
  switch (kind) {
    case WorkbookKind::Xls:
      return open_xls_workbook(path);
    case WorkbookKind::Xlsx:
      return open_xlsx_workbook(path);
    case WorkbookKind::Xlsb:
      return open_xlsb_workbook(path);
    case WorkbookKind::Ods:
      return open_ods_workbook(path);
  }
  return make_error("Cannot detect file format");
}

Result<std::unique_ptr<Workbook>> open_workbook(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "xls" || ext == "xla") return open_workbook_as(path, WorkbookKind::Xls);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_workbook_as(path, WorkbookKind::Xlsx);
  if (ext == "xlsb") return open_workbook_as(path, WorkbookKind::Xlsb);
  if (ext == "ods") return open_workbook_as(path, WorkbookKind::Ods);
  for (WorkbookKind kind : {WorkbookKind::Xls, WorkbookKind::Xlsx, WorkbookKind::Xlsb, WorkbookKind::Ods}) {
    auto opened = open_workbook_as(path, kind);
    if (opened) return opened;
  }
  return make_error("Cannot detect file format");
}

std::optional<SerialDateTime> serial_to_date_time(double serial, bool date1904) {
  // Up to the last day spreadsheets accept, 9999-12-31.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;
  auto millis = static_cast<std::int64_t>(std::llround(serial * 86'400'000.0));
  std::int64_t day = millis / 86'400'000;
  std::int64_t ms_of_day = millis % 86'400'000;
  std::int64_t epoch;
  if (date1904) {
    epoch = datetime::days_from_civil(1904, 1, 1);
  } else if (day < 60) {
    // Serials before the non-existent 1900-02-29 count from 1899-12-31.
    epoch = datetime::days_from_civil(1899, 12, 31);
  } else if (day == 60) {
    return std::nullopt;
  } else {
    epoch = datetime::days_from_civil(1899, 12, 30);
  }
  datetime::CivilDate d = datetime::civil_from_days(epoch + day);
  SerialDateTime out;
  out.text = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  out.midnight = ms_of_day == 0;
  if (out.midnight) return out;
  std::int64_t seconds = ms_of_day / 1000;
  out.text += fmt::format(" {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (std::int64_t ms = ms_of_day % 1000) out.text += fmt::format(".{:03}", ms);
  return out;
}

void SheetGrid::set(std::size_t row, std::size_t column, Cell cell) {
  if (cell.kind == CellKind::Empty) return;
  if (row >= kMaxRows || column >= kMaxColumns) {
    out_of_range_ = true;
    return;
  }
  if (rows_.size() <= row) rows_.resize(row + 1);
  auto& cells = rows_[row];
  if (cells.size() <= column) cells.resize(column + 1);
  cells[column] = std::move(cell);
}

Result<SheetRows> SheetGrid::take_used_area() {
  if (out_of_range_)
    return make_error(fmt::format("a cell lies beyond the worksheet limits ({} rows, {} columns)", kMaxRows, kMaxColumns));
  std::size_t first_row = 0;
  while (first_row < rows_.size() && rows_[first_row].empty()) ++first_row;
  std::size_t first_col = SIZE_MAX, last_col = 0;
  for (const auto& cells : rows_) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].kind == CellKind::Empty) continue;
      first_col = std::min(first_col, c);
      last_col = std::max(last_col, c + 1);
    }
  }
  SheetRows out;
  if (first_col == SIZE_MAX) return out;
  out.width = last_col - first_col;
  out.rows.reserve(rows_.size() - first_row);
  for (std::size_t r = first_row; r < rows_.size(); ++r) {
    auto& cells = rows_[r];
    std::vector<Cell> row;
    if (!cells.empty()) {
      row.resize(out.width);
      for (std::size_t c = first_col; c < std::min(cells.size(), last_col); ++c) row[c - first_col] = std::move(cells[c]);
    }
    out.rows.push_back(std::move(row));
  }
  rows_.clear();
  return out;
}

}  // namespace velmora::formats
