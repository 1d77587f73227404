/*
 * Picks the reader for a workbook file, converts spreadsheet day serials to calendar text, and
 * packs cells into a compact used area. Cells given one at a time pass through SheetGrid, which
 * appends them to row blocks while they come in order and sets the others aside. Taking the area
 * merges and sorts the two sets if need be, then used_area_of checks the cell limit and moves the
 * blocks to the top-left corner. Errors met while cells are set are only remembered, and are
 * reported when the area is taken.
 */
#include "formats/workbook.h"

#include <algorithm>
#include <cmath>
#include <iterator>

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
  // The extension is looked for after the last slash, so a dot in a directory name does not count:
  // "/data.v2/book" has no extension.
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "xls" || ext == "xla") return open_workbook_as(path, WorkbookKind::Xls);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_workbook_as(path, WorkbookKind::Xlsx);
  if (ext == "xlsb") return open_workbook_as(path, WorkbookKind::Xlsb);
  if (ext == "ods") return open_workbook_as(path, WorkbookKind::Ods);
  // The fault of each attempt is dropped here, whereas a known extension above returns its own
  // reader's fault.
  for (WorkbookKind kind : {WorkbookKind::Xls, WorkbookKind::Xlsx, WorkbookKind::Xlsb, WorkbookKind::Ods}) {
    auto opened = open_workbook_as(path, kind);
    if (opened) return opened;
  }
  return make_error("Cannot detect file format");
}

std::optional<SerialDateTime> serial_to_date_time(double serial, bool date1904) {
  // Up to the last day spreadsheets accept, 9999-12-31.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;
  // Rounding to whole milliseconds comes before the split into day and time, so a fraction just
  // short of a full day carries into the next day instead of giving a time of 24 hours. Serial
  // 45292.75 splits into day 45292 and 64,800,000 ms, which is 2024-01-01 18:00:00.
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
    // Day 60 is that non-existent date, so it has no calendar text.
    return std::nullopt;
  } else {
    // The epoch moves back one day to make up for the extra day: 59 is 1900-02-28 and 61 is
    // 1900-03-01, with no gap between them.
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

namespace {

std::string too_many_cells_fault() {
  return fmt::format("the sheet holds more than the {} cells a sheet is read up to", kMaxSheetCells);
}

}  // namespace

// Needs the blocks in row order and each with at least one span: the first and last block give the
// row bounds, and the first and last span of each block give its column bounds.
Result<SheetRows> used_area_of(std::vector<RowBlock> blocks) {
  SheetRows out;
  if (blocks.empty()) return out;
  // Only the cells that hold something count: the rows between them and the empty parts of
  // a row are never spread out, however far apart the cells lie. Repeated cells count once
  // per row and column they cover, as each of them is a value of the rows built.
  std::size_t cells = 0;
  const std::size_t first_row = blocks.front().row;
  const std::size_t end_row = blocks.back().row + blocks.back().repeat;
  std::size_t first_col = SIZE_MAX, end_col = 0;
  for (const RowBlock& block : blocks) {
    first_col = std::min(first_col, block.spans.front().column);
    end_col = std::max(end_col, block.spans.back().column + block.spans.back().count);
    std::size_t in_row = 0;
    for (const CellSpan& span : block.spans) in_row += span.count;  // at most the sheet's columns
    // Rows and columns are within the worksheet limits, so neither product can wrap.
    cells += in_row * block.repeat;
    if (cells > kMaxSheetCells) return make_error(too_many_cells_fault());
  }
  // The ends are exclusive. With blocks at row 4 and at row 9 repeated twice, the end is 11 and
  // the height 7, and the blocks move to rows 0 and 5.
  out.height = end_row - first_row;
  out.width = end_col - first_col;
  for (RowBlock& block : blocks) {
    block.row -= first_row;
    for (CellSpan& span : block.spans) span.column -= first_col;
  }
  out.blocks = std::move(blocks);
  return out;
}

void SheetGrid::set(std::size_t row, std::size_t column, Cell cell) {
  // An empty cell is neither counted nor stored, so it does not erase an earlier cell at its
  // position.
  if (cell.kind == CellKind::Empty) return;
  if (row >= kMaxRows || column >= kMaxColumns) {
    out_of_range_ = true;
    return;
  }
  if (count_ >= kMaxSheetCells) {
    too_many_ = true;
    return;
  }
  // Counts each stored cell as it comes, so two cells at one position count twice towards the
  // limit here.
  ++count_;
  if (!blocks_.empty()) {
    RowBlock& last = blocks_.back();
    // Only a position after the last one stored may go into the blocks. If that was (3,5), then
    // (3,6) extends the row and (4,0) starts a new block, while (2,9) or a second (3,5) is set
    // aside.
    if (row < last.row || (row == last.row && column <= last.spans.back().column)) {
      strays_.push_back(Placed{row, column, std::move(cell)});
      return;
    }
    if (row == last.row) {
      last.spans.push_back(CellSpan{column, 1, std::move(cell)});
      return;
    }
  }
  blocks_.push_back(RowBlock{row, 1, {}});
  blocks_.back().spans.push_back(CellSpan{column, 1, std::move(cell)});
}

// Hands the cells over and leaves the grid empty. The two fault flags are not reset, so a grid
// that failed keeps failing.
Result<SheetRows> SheetGrid::take_used_area() {
  if (too_many_) return make_error(too_many_cells_fault());
  if (out_of_range_)
    return make_error(fmt::format("a cell lies beyond the worksheet limits ({} rows, {} columns)", kMaxRows, kMaxColumns));
  std::vector<RowBlock> blocks = std::move(blocks_);
  std::vector<Placed> strays = std::move(strays_);
  const std::size_t count = count_;
  blocks_.clear();
  strays_.clear();
  count_ = 0;
  // Cells that came in order need no sorting or copying.
  if (strays.empty()) return used_area_of(std::move(blocks));

  // Any cell that came out of order came after every cell in order at its position.
  std::vector<Placed> cells;
  cells.reserve(count);
  for (RowBlock& block : blocks)
    for (CellSpan& span : block.spans) cells.push_back(Placed{block.row, span.column, std::move(span.cell)});
  // Clearing alone keeps the capacity; shrinking asks for the memory back before the next large
  // step.
  blocks.clear();
  blocks.shrink_to_fit();
  std::move(strays.begin(), strays.end(), std::back_inserter(cells));
  strays.clear();
  strays.shrink_to_fit();
  // Stable, so that of two cells at one position the later one is kept.
  std::stable_sort(cells.begin(), cells.end(), [](const Placed& a, const Placed& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Equal positions are now neighbours, so a cell is skipped when the next one has the same
    // place: "a" then "b" at (2,1) leaves "b".
    if (i + 1 < cells.size() && cells[i + 1].row == cells[i].row && cells[i + 1].column == cells[i].column) continue;
    if (blocks.empty() || blocks.back().row != cells[i].row) blocks.push_back(RowBlock{cells[i].row, 1, {}});
    blocks.back().spans.push_back(CellSpan{cells[i].column, 1, std::move(cells[i].cell)});
  }
  return used_area_of(std::move(blocks));
}

}  // namespace velmora::formats
