// Binary Office Open XML workbooks (xlsb): the same package as xlsx, its parts written as
// records (a type and a size, both variable-length integers, then the payload).
#include <cstring>
#include <unordered_set>

#include "formats/ooxml_package.h"
#include "formats/text_decoding.h"
#include "formats/workbook.h"
#include "formats/zip_package.h"

namespace velmora::formats {

namespace {

// Record types used here.
enum : std::uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kNumberFormat = 44,
  kCellFormat = 47,
  kWorkbookProperties = 153,
  kSheetBundle = 156,
  kBeginCellFormats = 617,
  kEndCellFormats = 618,
};

// A cursor over one payload; reads past its end fail.
class Payload {
 public:
  // Holds only a view, so the record bytes must outlive the cursor. Reads go strictly in the order
  // of the record's fields, which is why callers read fields they have no use for.
  explicit Payload(std::string_view bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) { return fixed(&v, 1); }
  bool u16(std::uint16_t& v) { return fixed(&v, 2); }
  bool u32(std::uint32_t& v) { return fixed(&v, 4); }
  bool f64(double& v) { return fixed(&v, 8); }
  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // A length-prefixed UTF-16 string; a null one (length 0xFFFFFFFF) reads as empty.
  bool wide_string(std::string& out) {
    std::uint32_t length = 0;
    if (!u32(length)) return false;
    out.clear();
    if (length == 0xFFFFFFFF) return true;
    // Halves the bytes left instead of doubling the length, which could wrap in 32 bits. With 10
    // bytes left, at most 5 units pass. The test comes before the allocation, so a damaged length
    // cannot ask for gigabytes.
    if ((bytes_.size() - pos_) / 2 < length) return false;
    std::vector<char16_t> units(length);
    for (std::uint32_t i = 0; i < length; ++i)
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes_[pos_ + 2 * i]) |
                                       (static_cast<unsigned char>(bytes_[pos_ + 2 * i + 1]) << 8));
    // Moves on only after the whole string is read, in bytes, two for each unit.
    pos_ += 2 * static_cast<std::size_t>(length);
    out = decode_utf16_lossy(units);
    return true;
  }

 private:
  bool fixed(void* out, std::size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap. A failed read leaves both the
    // position and the caller's variable as they were.
    if (bytes_.size() - pos_ < n) return false;
    std::memcpy(out, bytes_.data() + pos_, n);  // the files are little-endian, as is x86-64
    pos_ += n;
    return true;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Walks the records of a part: `on_record` gets each type and payload and answers whether
// to go on.
template <class F>
Result<void> each_record(std::string_view part, F on_record) {
  std::size_t pos = 0;
  // Reads seven bits from each byte, lowest group first, while the high bit says that more follow.
  // The bytes 0xE9 0x04 give 0x69 + (4 << 7) = 105 + 512 = 617, the start of the cell formats.
  auto varint = [&](int max_bytes, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos >= part.size()) return false;
      auto b = static_cast<unsigned char>(part[pos++]);
      value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    // The last byte allowed ends the number even if its high bit is set, so a type has at most 14
    // bits and a size at most 28.
    return true;
  };
  while (pos < part.size()) {
    std::uint32_t type = 0, size = 0;
    // The type must be read before the size, and the short-circuit keeps that order. The size is
    // then checked against what is left, because substr would quietly cut an overlong payload.
    if (!varint(2, type) || !varint(4, size) || part.size() - pos < size)
      return make_error("truncated record in the binary workbook");
    std::string_view payload = part.substr(pos, size);
    pos += size;
    // Stopping early still counts as success here. A callback that stops because of bad data has
    // to keep its own flag, as parse_sheet does.
    if (!on_record(type, payload)) break;
  }
  return {};
}

// open() finds the parts and load() fills the sheet list, shared strings and date styles before
// the workbook is handed out. parse_sheet() depends on that order, since cells refer to strings
// and styles by index.
class XlsbWorkbook final : public OoxmlWorkbook {
 public:
  static Result<std::unique_ptr<Workbook>> open(const std::string& path) {
    auto zip = ZipPackage::open(path);
    if (!zip) return std::move(zip).take_error();
    auto parts = locate_ooxml_parts(*zip, "xl/workbook.bin");
    if (!parts) return std::move(parts).take_error();
    // Tests the part that was actually located, so a package whose workbook part is XML is refused
    // before its bytes are read as records.
    if (!parts->workbook.ends_with(".bin")) return make_error("not a binary workbook");
    // The constructor is private, so std::make_unique could not call it.
    auto book = std::unique_ptr<XlsbWorkbook>(new XlsbWorkbook(std::move(*zip)));
    auto loaded = book->load(*parts);
    if (!loaded) return std::move(loaded).take_error();
    return std::unique_ptr<Workbook>(std::move(book));
  }

 private:
  explicit XlsbWorkbook(ZipPackage zip) : OoxmlWorkbook(std::move(zip)) {}

  Result<SheetRows> parse_sheet(std::string_view bytes, const std::string& part) const override {
    SheetGrid grid;
    // Cell records carry a column but no row. The row comes from the latest row header and stays
    // in force until the next one.
    std::uint32_t row = 0;
    bool malformed = false;
    auto walked = each_record(bytes, [&](std::uint32_t type, std::string_view payload) {
      Payload p(payload);
      if (type == kRowHeader) {
        malformed = !p.u32(row);
        return !malformed;
      }
      // The cell types are 1 to 11 and the row header, 0, is already dealt with, so this one
      // comparison passes over everything that is not a cell.
      if (type > kFormulaError) return true;
      std::uint32_t column = 0, style = 0;
      if (!p.u32(column) || !p.u32(style)) {
        malformed = true;
        return false;
      }
      // The style index is in the low 24 bits and the top byte is dropped: 0x01000005 gives style
      // 5.
      auto cell = cell_of(type, p, style & 0xFFFFFF);
      if (!cell) {
        malformed = true;
        return false;
      }
      grid.set(row, column, std::move(*cell));
      return true;
    });
    if (!walked) return std::move(walked).take_error();
    // each_record reports only broken framing. A record that is well framed but too short for its
    // fields shows up through this flag.
    if (malformed) return make_error("malformed cell record in '" + part + "'");
    return grid.take_used_area();
  }

  Result<void> load(const OoxmlParts& parts) {
    auto workbook = zip_.read(parts.workbook);
    if (!workbook) return std::move(workbook).take_error();
    auto walked = each_record(**workbook, [&](std::uint32_t type, std::string_view payload) {
      Payload p(payload);
      if (type == kWorkbookProperties) {
        std::uint32_t flags = 0;
        // Only the lowest bit matters here; it selects the 1904 date system.
        if (p.u32(flags)) date1904_ = flags & 0x1;
      } else if (type == kSheetBundle) {
        std::uint32_t state = 0, tab = 0;
        std::string relation, name;
        // The state and tab fields are read just to reach the two strings after them. A sheet with
        // a short record or an unknown relation is left out without failing the workbook.
        if (p.u32(state) && p.u32(tab) && p.wide_string(relation) && p.wide_string(name)) {
          if (const std::string* target = parts.target_of(relation)) add_sheet(name, *target);
        }
      }
      return true;
    });
    if (!walked) return walked;
    auto strings = zip_.read(parts.shared_strings);
    if (!strings) return std::move(strings).take_error();
    // A package may have no shared strings part. That is not an error, and the list then stays
    // empty.
    if (*strings) {
      walked = each_record(**strings, [&](std::uint32_t type, std::string_view payload) {
        if (type != kSharedStringItem) return true;
        Payload p(payload);
        std::uint8_t flags = 0;
        std::string text;
        if (p.u8(flags) && p.wide_string(text)) shared_strings_.push_back(std::move(text));
        return true;
      });
      if (!walked) return walked;
    }
    auto styles = zip_.read(parts.styles);
    if (!styles) return std::move(styles).take_error();
    if (*styles) {
      // Filled by number format records and consulted by the cell formats that follow in the same
      // walk, so a custom format has to appear before the cell formats that use it.
      std::unordered_set<std::uint64_t> custom_dates;
      bool in_cell_formats = false;
      walked = each_record(**styles, [&](std::uint32_t type, std::string_view payload) {
        Payload p(payload);
        if (type == kNumberFormat) {
          std::uint16_t id = 0;
          std::string code;
          if (p.u16(id) && p.wide_string(code) && is_date_format_code(code)) custom_dates.insert(id);
        } else if (type == kBeginCellFormats) {
          in_cell_formats = true;
        } else if (type == kEndCellFormats) {
          // Cell format records can also occur outside this block. Counting those would shift the
          // positions in date_styles_, by which cells find their style.
          in_cell_formats = false;
        } else if (type == kCellFormat && in_cell_formats) {
          std::uint16_t parent = 0, format = 0;
          bool ok = p.u16(parent) && p.u16(format);
          // Adds an entry even when the record is too short, as false, so that later formats keep
          // their index.
          date_styles_.push_back(ok && (is_builtin_date_format(format) || custom_dates.contains(format)));
        }
        return true;
      });
      if (!walked) return walked;
    }
    return {};
  }

  // Expects p to stand just after the column and style. An empty optional means the payload ended
  // too soon, and parse_sheet turns it into an error. Formula records share a case with plain ones
  // because their cached value comes first; the bytes after it are not read.
  std::optional<Cell> cell_of(std::uint32_t type, Payload& p, std::uint32_t style) const {
    switch (type) {
      case kCellBlank:
        return Cell();
      case kCellRk: {
        std::uint32_t rk = 0;
        if (!p.u32(rk)) return std::nullopt;
        return number_cell(rk_number(rk), style);
      }
      case kCellReal:
      case kFormulaNumber: {
        double d = 0;
        if (!p.f64(d)) return std::nullopt;
        return number_cell(d, style);
      }
      case kCellError:
      case kFormulaError:
        // The error code is not decoded, so the cell keeps only its kind.
        return Cell::of_text("", CellKind::Error);
      case kCellBool:
      case kFormulaBool: {
        std::uint8_t b = 0;
        if (!p.u8(b)) return std::nullopt;
        Cell c;
        c.kind = CellKind::Bool;
        c.boolean = b != 0;
        return c;
      }
      case kCellString:
      case kFormulaString: {
        std::string text;
        if (!p.wide_string(text)) return std::nullopt;
        return Cell::of_text(std::move(text));
      }
      case kCellSharedString: {
        std::uint32_t index = 0;
        if (!p.u32(index)) return std::nullopt;
        // An index beyond the list gives an empty cell instead of failing the whole sheet.
        return index < shared_strings_.size() ? Cell::of_text(shared_strings_[index]) : Cell();
      }
      default:
        return Cell();
    }
  }

};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::string& path) { return XlsbWorkbook::open(path); }

}  // namespace velmora::formats
