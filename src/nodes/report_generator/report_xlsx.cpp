/*
 * Turns rows into workbook bytes by way of a file on disk. The columns are resolved once and drive
 * both the header and the data cells, so the two stay aligned. The writer fills a sheet inside a
 * temporary folder, saves it, and the file is then read back into memory. Any failure returns
 * early, and the folder's destructor cleans up on those paths as well as on success.
 */
#include "nodes/report_generator/report_xlsx.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <stdlib.h>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/text_file.h"
#include "formats/xlsx_sheet_writer.h"
#include "nodes/report_generator/report_text.h"
#include "plan/value.h"

namespace velmora::nodes::report_generator {
namespace {

// A folder only this process can enter, removed with what it holds when the scope ends.
class PrivateTempFolder {
 public:
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's inside the string
  // itself, so the pattern must be writable and afterwards holds the real name. On failure path_
  // stays empty, which callers test, and errno is saved at once before another call can change it.
  PrivateTempFolder() {
    const std::string base = env::env_text("TMPDIR").value_or("/tmp");
    std::string pattern = (std::filesystem::path(base.empty() ? "/tmp" : base) / "velmora-report-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    else error_ = errno;
  }
  ~PrivateTempFolder() {
    if (path_.empty()) return;
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

// Columns past the sheet's last one still reach the writer, which refuses them.
std::uint16_t report_sheet_column(std::size_t j) { return static_cast<std::uint16_t>(std::min<std::size_t>(j, 65535)); }

}  // namespace

Result<std::string> write_report_xlsx(const std::vector<plan::Row>& rows, const std::vector<ColumnConfig>& configured,
                                      std::string_view dq_field) {
  const std::vector<ColumnConfig> columns = effective_report_columns(configured, rows, dq_field);
  // Declared before the writer and the input stream, so it is destroyed after both and the folder
  // outlives everything that uses the file.
  PrivateTempFolder folder;
  if (folder.path().empty()) return make_error(fmt::format("xlsx save: {}", files::system_error_text(folder.error())));
  const std::string path = folder.path() + "/report.xlsx";
  auto book = formats::XlsxSheetWriter::create(path, "Sheet1", formats::XlsxHeaderStyle::none);
  if (!book) return make_error(fmt::format("xlsx save: {}", book.error()));
  formats::XlsxSheetWriter& sheet = **book;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const ColumnConfig& c = columns[j];
    const std::string label = c.label.empty() ? label_from_field(c.field) : c.label;
    // The header takes sheet row 0, which is why input row i is written to sheet row i + 1.
    if (auto r = sheet.header_cell(0, report_sheet_column(j), label); !r)
      return make_error(fmt::format("xlsx header: {}", r.error()));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows beyond the sheet's last still reach the writer, which refuses them.
    const auto row = static_cast<std::uint32_t>(std::min<std::size_t>(i + 1, UINT32_MAX));
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const ColumnConfig& c = columns[j];
      const plan::Value* v = plan::get_row_field(rows[i], c.field);
      Result<void> written;
      // A field the row lacks and a Null value both give an empty text cell, whatever the column
      // type.
      if (!v || v->is_null()) {
        // In a number or currency column, a value without a numeric reading falls through to the
        // text branch instead of failing the export.
        written = sheet.text_cell(row, report_sheet_column(j), "");
      } else if (auto x = (c.type == "number" || c.type == "currency") ? plan::numeric_reading(*v) : std::nullopt;
                 x && std::isfinite(*x)) {
        written = sheet.number_cell(row, report_sheet_column(j), *x);
      } else {
        // NaN and infinities have no number cell: their text keeps the value readable.
        written = sheet.text_cell(row, report_sheet_column(j), plan::value_to_text(*v));
      }
      // The first refused cell ends the export, so no partial workbook is returned.
      if (!written) return make_error(written.error());
    }
  }
  if (auto r = sheet.save(); !r) return make_error(fmt::format("xlsx save: {}", r.error()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(fmt::format("xlsx save: cannot read the saved workbook"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error(fmt::format("xlsx save: cannot read the saved workbook"));
  return bytes;
}

}  // namespace velmora::nodes::report_generator
