#pragma once
// Our own reading of the records of a legacy binary workbook stream (BIFF5 and BIFF8), for
// the cells freexl hands out poorly: booleans and error values (it gives both as integers),
// the cached results of formulas (it gives none), and numbers in full, typed as dates by
// their cell format (it cuts date-times to whole seconds). Texts stay freexl's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formats/workbook.h"

namespace velmora::formats {

class BiffWorkbook {
 public:
  // Reads the workbook globals (day numbering, cell formats, sheet positions) of the stream;
  // nullopt when the stream is of an older version. Fails on a damaged or encrypted stream.
  static Result<std::optional<BiffWorkbook>> read(std::string stream);

  // Sets the number, boolean, error and formula cells of the named worksheet into `grid`;
  // a name the stream does not hold sets none.
  Result<void> place_cells(std::string_view sheet, SheetGrid& grid) const;

 private:
  struct Sheet {
    std::string name;
    std::uint32_t offset;
  };

  Cell number_cell(double value, std::uint16_t xf) const;

  std::string stream_;
  bool biff8_ = true;
  bool date1904_ = false;
  std::uint16_t codepage_ = 1252;
  std::vector<bool> date_xfs_;  // by cell format index
  std::vector<Sheet> sheets_;
};

}  // namespace velmora::formats
