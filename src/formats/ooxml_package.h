#pragma once
// What the two Office Open XML workbook encodings (xlsx/xlsm in XML, xlsb in binary records)
// share: the package relationships that locate the workbook, its sheets, shared strings and
// styles, and the number formats that mark date cells.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formats/number_formats.h"
#include "formats/workbook.h"
#include "formats/zip_package.h"

namespace velmora::formats {

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // the part name, resolved against the source part
};

struct OoxmlParts {
  std::string workbook;
  std::vector<Relationship> workbook_relations;
  std::string shared_strings;  // may be absent from the package
  std::string styles;          // may be absent from the package

  // The part a sheet's relationship id names, or nullptr.
  const std::string* target_of(std::string_view id) const;
};

// The workbook part named by the package relationships (`default_workbook` when they name
// none) and the parts its own relationships name. Fails when the workbook part is missing.
Result<OoxmlParts> locate_ooxml_parts(const ZipPackage& zip, std::string_view default_workbook);

// The state both encodings keep: the package, the sheets in workbook order, the shared
// strings, which cell formats show dates, and the day numbering.
class OoxmlWorkbook : public Workbook {
 public:
  const std::vector<std::string>& sheet_names() const override { return names_; }
  Result<SheetRows> read_sheet(std::string_view name) final;

 protected:
  explicit OoxmlWorkbook(ZipPackage zip) : zip_(std::move(zip)) {}
  // The cells of one worksheet part.
  virtual Result<SheetRows> parse_sheet(std::string_view bytes, const std::string& part) const = 0;
  void add_sheet(std::string name, std::string part);
  // A number in a cell of that format: a date-time serial when the format shows dates.
  Cell number_cell(double value, std::uint64_t format) const;

  ZipPackage zip_;
  std::vector<std::string> shared_strings_;
  std::vector<bool> date_styles_;  // by cell format index
  bool date1904_ = false;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
};

}  // namespace velmora::formats
