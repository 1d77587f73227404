#pragma once
// One worksheet written row after row into an xlsx workbook. Rows arrive in order, so the
// workbook runs in constant-memory mode: each finished row leaves memory for a temporary file
// and the package is built at save time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::formats {

enum class XlsxHeaderStyle { bold, colored, none };

inline constexpr std::uint32_t kXlsxMaxRows = 1048576;

class XlsxSheetWriter {
 public:
  // The workbook is saved to `path` by save(). Errors read "invalid sheet name '{}': {}" or
  // the library's own text.
  static Result<std::unique_ptr<XlsxSheetWriter>> create(const std::string& path, const std::string& sheet_name,
                                                         XlsxHeaderStyle header_style);
  ~XlsxSheetWriter();  // a workbook not saved is dropped, nothing written
  XlsxSheetWriter(const XlsxSheetWriter&) = delete;
  XlsxSheetWriter& operator=(const XlsxSheetWriter&) = delete;

  // Each returns the library's error text on refusal.
  Result<void> header_cell(std::uint32_t row, std::uint16_t column, std::string_view text);
  Result<void> text_cell(std::uint32_t row, std::uint16_t column, std::string_view text);
  Result<void> number_cell(std::uint32_t row, std::uint16_t column, double number);
  Result<void> boolean_cell(std::uint32_t row, std::uint16_t column, bool value);
  // Writes the package to the path; the writer holds nothing afterwards.
  Result<void> save();

 private:
  struct Handles;
  explicit XlsxSheetWriter(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> h_;
};

}  // namespace velmora::formats
