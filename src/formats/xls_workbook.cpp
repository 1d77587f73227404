// Legacy binary workbooks (xls) through freexl, with our own reading of the records of the
// cells it cannot tell apart (booleans, error values, formula results, exact date-times).
#include <freexl.h>

#include <fmt/format.h>

#include "formats/biff_records.h"
#include "formats/compound_file.h"
#include "formats/line_source.h"
#include "formats/workbook.h"

namespace velmora::formats {

namespace {

// Gives the common freexl codes a readable text; other codes keep their number so that they can
// still be told apart.
std::string freexl_fault(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "the file does not exist or cannot be read";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "not enough memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "not a legacy binary workbook (invalid compound file header)";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
      return "read error";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "no workbook stream in the file";
    case FREEXL_CRAFTED_FILE:
      return "the file is corrupted";
    default:
      return fmt::format("invalid workbook (code {})", code);
  }
}

// Owns the freexl handle from opening to destruction and keeps the parsed records beside it. A
// sheet is read in two passes into one grid: freexl's cells first, then those of the records,
// which replace them where both give a cell.
class XlsWorkbook final : public Workbook {
 public:
  // Opens the file through freexl, gathers the sheet names and the date mode, then reads the same
  // file again for its records. A failure in either reading fails the open, except that an
  // unreadable date mode leaves the 1900 numbering.
  static Result<std::unique_ptr<Workbook>> open(const std::string& path) {
    const void* handle = nullptr;
    int rc = freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) return make_error(freexl_fault(rc));
    // The handle is owned from here on, so each error return below closes it through the
    // destructor. The constructor is private, which is why make_unique cannot be used.
    auto book = std::unique_ptr<XlsWorkbook>(new XlsWorkbook(handle));
    unsigned int count = 0;
    rc = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
    if (rc != FREEXL_OK) return make_error(freexl_fault(rc));
    for (unsigned int i = 0; i < count; ++i) {
      const char* name = nullptr;
      rc = freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name);
      if (rc != FREEXL_OK) return make_error(freexl_fault(rc));
      // A missing name is stored as an empty one, not skipped, because read_sheet uses the
      // position in names_ as freexl's sheet index.
      book->names_.emplace_back(name ? name : "");
    }
    unsigned int mode = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_DATEMODE, &mode) == FREEXL_OK) book->date1904_ = mode == FREEXL_BIFF_DATEMODE_1904;

    auto file = read_whole_file(path, "read error on ");
    if (!file) return std::move(file).take_error();
    // BIFF8 files name their main stream "Workbook", older ones "Book".
    auto stream = read_compound_stream(*file, {"Workbook", "Book"});
    if (!stream) return std::move(stream).take_error();
    // Without such a stream records_ stays empty and sheets are read from freexl alone.
    if (*stream) {
      auto records = BiffWorkbook::read(std::move(**stream));
      if (!records) return std::move(records).take_error();
      book->records_ = std::move(*records);
    }
    return std::unique_ptr<Workbook>(std::move(book));
  }

  ~XlsWorkbook() override {
    if (handle_) freexl_close(handle_);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<SheetRows> read_sheet(std::string_view name) override {
    // If two sheets share a name, the first is read.
    auto found = std::find(names_.begin(), names_.end(), name);
    if (found == names_.end()) return make_error("no sheet named '" + std::string(name) + "'");
    // The selection is state inside the handle, and the calls for dimensions and cell values below
    // refer to the selected sheet, so this must come first. For the same reason two sheets of one
    // workbook must not be read at the same time.
    int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(found - names_.begin()));
    if (rc != FREEXL_OK) return make_error(freexl_fault(rc));
    unsigned int rows = 0;
    unsigned short columns = 0;
    rc = freexl_worksheet_dimensions(handle_, &rows, &columns);
    if (rc != FREEXL_OK) return make_error(freexl_fault(rc));
    SheetGrid grid;
    // Row by row and left to right is the order in which SheetGrid can append straight to its
    // blocks. Empty cells are passed too, and set drops them.
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue value;
        rc = freexl_get_cell_value(handle_, r, c, &value);
        if (rc != FREEXL_OK) return make_error(freexl_fault(rc));
        grid.set(r, c, cell_of(value));
      }
    }
    // Has to follow the loop above, since the grid keeps the later of two cells at one position.
    if (records_) {
      auto placed = records_->place_cells(name, grid);
      if (!placed) return std::move(placed).take_error();
    }
    return grid.take_used_area();
  }

 private:
  explicit XlsWorkbook(const void* handle) : handle_(handle) {}

  // Translates one freexl value into a Cell, copying its text into a string of its own. A null
  // text pointer becomes an empty text.
  Cell cell_of(const FreeXL_CellValue& value) const {
    switch (value.type) {
      case FREEXL_CELL_INT: {
        Cell c;
        c.kind = CellKind::Int;
        c.integer = value.value.int_value;
        return c;
      }
      case FREEXL_CELL_DOUBLE:
        return Cell::of_number(value.value.double_value);
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT:
        return Cell::of_text(value.value.text_value ? value.value.text_value : "");
      // freexl has already turned these into calendar text, so they are kept as DateTimeText and
      // not as serials.
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
        return Cell::of_text(value.value.text_value ? value.value.text_value : "", CellKind::DateTimeText);
      // Adding the day gives a time the same shape as a full date-time: 08:30:00 becomes
      // "1899-12-31 08:30:00", or "1904-01-01 08:30:00" in a 1904 workbook.
      case FREEXL_CELL_TIME:
        // A time alone sits on the first day of the workbook's day numbering.
        return Cell::of_text(std::string(date1904_ ? "1904-01-01 " : "1899-12-31 ") +
                                 (value.value.text_value ? value.value.text_value : ""),
                             CellKind::DateTimeText);
      // Null and unlisted types become Empty, which leaves their position free for a cell from the
      // records.
      default:
        return Cell();
    }
  }

  const void* handle_;
  std::vector<std::string> names_;
  // Used for times without a date; the 1900 numbering holds unless the file says otherwise.
  bool date1904_ = false;
  // Replaces freexl's cells where its reading falls short.
  std::optional<BiffWorkbook> records_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::string& path) { return XlsWorkbook::open(path); }

}  // namespace velmora::formats
