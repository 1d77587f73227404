/*
 * Writes a single worksheet through libxlsxwriter and turns the library's error codes into Result
 * values. create() starts the workbook, adds the sheet and prepares the header format; the cell
 * methods then write through those handles, and save() closes the workbook. The workbook owns the
 * sheet and the format, so all three pointers live and die together. Constant-memory mode needs
 * cells to come in row order, and no cell may be written after save().
 */
#include "formats/xlsx_sheet_writer.h"

#include <cmath>

#include <fmt/format.h>
#include <xlsxwriter.h>

namespace velmora::formats {

struct XlsxSheetWriter::Handles {
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* header = nullptr;  // none for the plain header
};

XlsxSheetWriter::XlsxSheetWriter(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}

XlsxSheetWriter::~XlsxSheetWriter() {
  // h_ is null in the local writer that create() has emptied, and the workbook is null after
  // save(). Both tests are needed to avoid freeing through a null pointer or freeing twice.
  if (h_ && h_->workbook) lxw_workbook_free(h_->workbook);
}

namespace {

Result<void> xlsx_status(lxw_error err) {
  if (err == LXW_NO_ERROR) return {};
  return make_error(std::string(lxw_strerror(err)));
}

}  // namespace

Result<std::unique_ptr<XlsxSheetWriter>> XlsxSheetWriter::create(const std::string& path,
                                                                 const std::string& sheet_name,
                                                                 XlsxHeaderStyle header_style) {
  auto h = std::make_unique<Handles>();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.use_zip64 = LXW_TRUE;
  h->workbook = workbook_new_opt(path.c_str(), &options);
  if (h->workbook == nullptr) return make_error(std::string("cannot start a workbook"));
  // Wrapped in a writer at once, so that the error returns below free the workbook through the
  // destructor.
  XlsxSheetWriter writer(std::move(h));
  Handles& w = *writer.h_;
  // Checked separately because adding a worksheet reports failure only as a null pointer, while
  // this gives the reason.
  if (lxw_error err = workbook_validate_sheet_name(w.workbook, sheet_name.c_str()); err != LXW_NO_ERROR)
    return make_error(fmt::format("invalid sheet name '{}': {}", sheet_name, lxw_strerror(err)));
  w.sheet = workbook_add_worksheet(w.workbook, sheet_name.c_str());
  if (w.sheet == nullptr) return make_error(fmt::format("invalid sheet name '{}': refused", sheet_name));
  // With no header style the format stays null, which the library takes as default formatting.
  if (header_style != XlsxHeaderStyle::none) {
    w.header = workbook_add_format(w.workbook);
    format_set_bold(w.header);
    if (header_style == XlsxHeaderStyle::colored) {
      format_set_font_color(w.header, LXW_COLOR_WHITE);
      format_set_bg_color(w.header, 0x1F4E79);
      format_set_pattern(w.header, LXW_PATTERN_SOLID);
    }
  }
  return std::unique_ptr<XlsxSheetWriter>(new XlsxSheetWriter(std::move(writer.h_)));
}

Result<void> XlsxSheetWriter::header_cell(std::uint32_t row, std::uint16_t column, std::string_view text) {
  // A string_view need not end in a zero byte, and the library expects a C string.
  std::string copy(text);
  return xlsx_status(worksheet_write_string(h_->sheet, row, column, copy.c_str(), h_->header));
}

Result<void> XlsxSheetWriter::text_cell(std::uint32_t row, std::uint16_t column, std::string_view text) {
  std::string copy(text);
  return xlsx_status(worksheet_write_string(h_->sheet, row, column, copy.c_str(), nullptr));
}

Result<void> XlsxSheetWriter::number_cell(std::uint32_t row, std::uint16_t column, double number) {
  // A cell cannot hold NaN or an infinity: the package would not open.
  if (!std::isfinite(number)) return make_error(fmt::format("a number cell cannot hold {}", number));
  return xlsx_status(worksheet_write_number(h_->sheet, row, column, number, nullptr));
}

Result<void> XlsxSheetWriter::boolean_cell(std::uint32_t row, std::uint16_t column, bool value) {
  return xlsx_status(worksheet_write_boolean(h_->sheet, row, column, value ? 1 : 0, nullptr));
}

Result<void> XlsxSheetWriter::save() {
  lxw_workbook* workbook = h_->workbook;
  // Cleared before the call because workbook_close frees the workbook even when it fails; the
  // destructor must not free it again.
  h_->workbook = nullptr;
  return xlsx_status(workbook_close(workbook));
}

}  // namespace velmora::formats
