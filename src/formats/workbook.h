#pragma once
// Workbooks as grids of typed cells: legacy binary xls (through freexl), Office Open XML
// xlsx/xlsm/xlsb and OpenDocument ods (their zip packages read through libzip). A workbook lists
// its sheet names in order and reads one sheet's used area, from the first to the last row
// and column that hold anything.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::formats {

// DateTimeText: a calendar text already converted by the reader ("YYYY-MM-DD" or
// "YYYY-MM-DD HH:MM:SS"), as legacy workbooks hand them out.
enum class CellKind { Empty, Int, Float, Text, Bool, DateTimeSerial, DateTimeText, IsoDateTime, IsoDuration, Error };

struct Cell {
  CellKind kind = CellKind::Empty;
  std::int64_t integer = 0;  // Int
  double number = 0;         // Float, DateTimeSerial (days)
  bool date1904 = false;     // DateTimeSerial: days counted from 1904-01-01
  bool boolean = false;      // Bool
  std::string text;          // Text, DateTimeText, IsoDateTime, IsoDuration

  static Cell of_text(std::string t, CellKind kind = CellKind::Text) {
    Cell c;
    c.kind = kind;
    c.text = std::move(t);
    return c;
  }
  static Cell of_number(double d, CellKind kind = CellKind::Float) {
    Cell c;
    c.kind = kind;
    c.number = d;
    return c;
  }
};

// `count` equal cells side by side from `column` on.
struct CellSpan {
  std::size_t column = 0;
  std::size_t count = 1;
  Cell cell;
};

// `repeat` equal rows from `row` on; their cells as spans in column order, apart, none
// of them empty.
struct RowBlock {
  std::size_t row = 0;
  std::size_t repeat = 1;
  std::vector<CellSpan> spans;
};

// The used area, kept as compact as the file wrote it: rows and columns count from its
// top-left corner, and rows that appear in no block are empty. Repeated and sparse cells are
// only spread out when the rows are built.
struct SheetRows {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<RowBlock> blocks;  // in row order, apart
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // Fails with the reader's own fault text.
  virtual Result<SheetRows> read_sheet(std::string_view name) = 0;
};

enum class WorkbookKind { Xls, Xlsx, Xlsb, Ods };

// Opens the file as the kind; the fault text on failure.
Result<std::unique_ptr<Workbook>> open_workbook_as(const std::string& path, WorkbookKind kind);
// The kind by the extension (case-sensitive): xls/xla, xlsx/xlsm/xlam, xlsb, ods; any other
// extension tries the kinds in that order, failing with "Cannot detect file format".
Result<std::unique_ptr<Workbook>> open_workbook(const std::string& path);

// The calendar text of a spreadsheet date-time serial: "YYYY-MM-DD" at midnight, else
// "YYYY-MM-DD HH:MM:SS" with ".mmm" when the seconds are not whole (to the millisecond);
// nullopt when the serial is out of range. `date1904` selects the 1904 day numbering.
struct SerialDateTime {
  std::string text;
  bool midnight = false;
};
std::optional<SerialDateTime> serial_to_date_time(double serial, bool date1904 = false);

// The most cells a sheet may hold, counting only cells that hold something (a repeated cell
// once per position it covers); empty rows and columns between them cost nothing.
inline constexpr std::size_t kMaxSheetCells = std::size_t{1} << 24;

// The used area of blocks (in row order, apart, each holding at least one cell), moved to
// its top-left corner; fails when they hold more than kMaxSheetCells cells.
Result<SheetRows> used_area_of(std::vector<RowBlock> blocks);

// Cells gathered one by one by position (row and column from 0); a later cell at a position
// replaces an earlier one. Cells that come row by row, left to right, as files write them,
// go straight into their blocks.
class SheetGrid {
 public:
  static constexpr std::size_t kMaxRows = 1048576;
  static constexpr std::size_t kMaxColumns = 16384;

  // A cell past the limits of a worksheet is not kept; the sheet then fails to read. So it
  // does when more than kMaxSheetCells cells come.
  void set(std::size_t row, std::size_t column, Cell cell);
  Result<SheetRows> take_used_area();

 private:
  struct Placed {
    std::size_t row;
    std::size_t column;
    Cell cell;
  };
  std::vector<RowBlock> blocks_;
  std::vector<Placed> strays_;  // cells that came out of order, in the order they came
  std::size_t count_ = 0;
  bool out_of_range_ = false;
  bool too_many_ = false;
};

// Kind-specific openers.
Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::string& path);
Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::string& path);
Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::string& path);
Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::string& path);

}  // namespace velmora::formats
