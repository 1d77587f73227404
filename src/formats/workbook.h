#pragma once
// Workbooks as grids of typed cells: legacy binary xls (through freexl), Office Open XML
// xlsx/xlsm/xlsb and OpenDocument ods (their zip packages read through libzip). A workbook lists
// its sheet names in order and reads one sheet's used area, from the first to the last row
// and column that hold anything.
#include <cstdint>
#include <memory>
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

// The used area: every row holds `width` cells, except wholly empty rows, which hold none.
struct SheetRows {
  std::size_t width = 0;
  std::vector<std::vector<Cell>> rows;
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

// Cells gathered by position (row and column from 0), trimmed to their used area.
class SheetGrid {
 public:
  static constexpr std::size_t kMaxRows = 1048576;
  static constexpr std::size_t kMaxColumns = 16384;

  // A cell past the limits of a worksheet is not kept; the sheet then fails to read.
  void set(std::size_t row, std::size_t column, Cell cell);
  Result<SheetRows> take_used_area();

 private:
  std::vector<std::vector<Cell>> rows_;
  bool out_of_range_ = false;
};

// Kind-specific openers.
Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::string& path);
Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::string& path);
Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::string& path);
Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::string& path);

}  // namespace velmora::formats
