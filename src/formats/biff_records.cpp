#include "formats/biff_records.h"

#include <cstring>
#include <unordered_set>

#include "formats/number_formats.h"
#include "formats/text_decoding.h"

namespace velmora::formats {

namespace {

// Record types used here.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kXf = 0x00E0,
  kNumber = 0x0203,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

constexpr std::uint16_t kBiff5 = 0x0500;
constexpr std::uint16_t kBiff8 = 0x0600;

Error damaged_stream() { return make_error("the workbook stream is damaged"); }

template <class T>
T read_at(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);  // little-endian, as is x86-64
  return v;
}

struct Record {
  std::uint16_t type = 0;
  std::string_view data;
};

// The records of the stream from an offset on; a record running past the end fails.
class Records {
 public:
  Records(std::string_view stream, std::size_t offset) : stream_(stream), pos_(offset) {}
  // False at the end of the stream.
  Result<bool> next(Record& record) {
    if (pos_ >= stream_.size()) return false;
    if (stream_.size() - pos_ < 4) return damaged_stream();
    record.type = read_at<std::uint16_t>(stream_, pos_);
    const std::uint16_t size = read_at<std::uint16_t>(stream_, pos_ + 2);
    if (stream_.size() - pos_ - 4 < size) return damaged_stream();
    record.data = stream_.substr(pos_ + 4, size);
    pos_ += 4 + std::size_t{size};
    return true;
  }

 private:
  std::string_view stream_;
  std::size_t pos_;
};

// Appends the characters of a BIFF8 string body: UTF-16 units, or one byte per character
// (the low half of the unit) when the high bytes were left out. Returns how many were read.
std::size_t take_characters(std::string_view bytes, bool wide, std::size_t wanted, std::u16string& out) {
  const std::size_t available = wide ? bytes.size() / 2 : bytes.size();
  const std::size_t count = std::min(wanted, available);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(wide ? read_at<char16_t>(bytes, 2 * i) : static_cast<char16_t>(static_cast<unsigned char>(bytes[i])));
  return count;
}

std::string windows_1252_text(std::string_view bytes) {
  std::string out;
  append_single_byte_text(bytes, SingleByteCharset::Windows1252, out);
  return out;
}

// A sheet name: BIFF8 a short string with its flags byte, BIFF5 bytes of the code page.
std::string sheet_name(std::string_view bytes, bool biff8) {
  if (bytes.empty()) return "";
  const std::size_t length = static_cast<unsigned char>(bytes[0]);
  if (!biff8) return windows_1252_text(bytes.substr(1, length));
  if (bytes.size() < 2) return "";
  std::u16string units;
  take_characters(bytes.substr(2), bytes[1] & 0x1, length, units);
  return decode_utf16_lossy(units);
}

std::string error_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    default:
      return "#ERROR!";
  }
}

Cell bool_cell(bool value) {
  Cell c;
  c.kind = CellKind::Bool;
  c.boolean = value;
  return c;
}

// A formula's text result, spread over its string record and any continuation records
// that follow it (each starting with a flags byte of its own).
class PendingText {
 public:
  void start(std::size_t row, std::size_t column) {
    active_ = true;
    row_ = row;
    column_ = column;
    units_.clear();
    remaining_ = 0;
  }
  void drop() { active_ = false; }
  bool waiting_for_string() const { return active_ && remaining_ == 0 && units_.empty(); }
  bool continuing() const { return active_ && remaining_ > 0; }

  // The string record; true when the text is whole.
  Result<bool> begin(std::string_view data, bool biff8, std::uint16_t codepage, SheetGrid& grid) {
    if (data.size() < 2) return damaged_stream();
    const std::size_t length = read_at<std::uint16_t>(data, 0);
    if (!biff8) {
      // Only the usual Western code page is known here; other texts stay as freexl gave them.
      if (codepage == 1252) grid.set(row_, column_, Cell::of_text(windows_1252_text(data.substr(2, length))));
      active_ = false;
      return true;
    }
    if (data.size() < 3) return damaged_stream();
    remaining_ = length;
    return add(data.substr(3), data[2] & 0x1, grid);
  }
  // A continuation record.
  Result<bool> more(std::string_view data, SheetGrid& grid) {
    if (data.empty()) return damaged_stream();
    return add(data.substr(1), data[0] & 0x1, grid);
  }

 private:
  Result<bool> add(std::string_view bytes, bool wide, SheetGrid& grid) {
    remaining_ -= take_characters(bytes, wide, remaining_, units_);
    if (remaining_ > 0) return false;
    grid.set(row_, column_, Cell::of_text(decode_utf16_lossy(units_)));
    active_ = false;
    return true;
  }

  bool active_ = false;
  std::size_t row_ = 0, column_ = 0;
  std::size_t remaining_ = 0;
  std::u16string units_;
};

}  // namespace

Result<std::optional<BiffWorkbook>> BiffWorkbook::read(std::string stream) {
  BiffWorkbook book;
  book.stream_ = std::move(stream);
  Records records(book.stream_, 0);
  Record record;
  auto first = records.next(record);
  if (!first) return std::move(first).take_error();
  if (!*first || record.type != kBof || record.data.size() < 4) return std::optional<BiffWorkbook>();
  const auto version = read_at<std::uint16_t>(record.data, 0);
  if (version != kBiff5 && version != kBiff8) return std::optional<BiffWorkbook>();
  book.biff8_ = version == kBiff8;

  std::unordered_set<std::uint16_t> date_formats;
  std::vector<std::uint16_t> xf_formats;
  for (;;) {
    auto more = records.next(record);
    if (!more) return std::move(more).take_error();
    if (!*more || record.type == kEof) break;
    const std::string_view d = record.data;
    switch (record.type) {
      case kFilePass:
        return make_error("the workbook is encrypted");
      case kDateMode:
        if (d.size() >= 2) book.date1904_ = read_at<std::uint16_t>(d, 0) == 1;
        break;
      case kCodePage:
        if (d.size() >= 2) book.codepage_ = read_at<std::uint16_t>(d, 0);
        break;
      case kXf:
        if (d.size() >= 4) xf_formats.push_back(read_at<std::uint16_t>(d, 2));
        break;
      case kFormat: {
        if (d.size() < 3) break;
        std::string code;
        if (book.biff8_) {
          if (d.size() < 5) break;
          std::u16string units;
          take_characters(d.substr(5), d[4] & 0x1, read_at<std::uint16_t>(d, 2), units);
          code = decode_utf16_lossy(units);
        } else {
          code = windows_1252_text(d.substr(3, static_cast<unsigned char>(d[2])));
        }
        if (is_date_format_code(code)) date_formats.insert(read_at<std::uint16_t>(d, 0));
        break;
      }
      case kBoundSheet:
        if (d.size() >= 6)
          book.sheets_.push_back(Sheet{sheet_name(d.substr(6), book.biff8_), read_at<std::uint32_t>(d, 0)});
        break;
      default:
        break;
    }
  }
  for (std::uint16_t format : xf_formats)
    book.date_xfs_.push_back(is_builtin_date_format(format) || date_formats.contains(format));
  return std::optional<BiffWorkbook>(std::move(book));
}

Cell BiffWorkbook::number_cell(double value, std::uint16_t xf) const {
  if (xf < date_xfs_.size() && date_xfs_[xf]) {
    Cell c = Cell::of_number(value, CellKind::DateTimeSerial);
    c.date1904 = date1904_;
    return c;
  }
  return Cell::of_number(value);
}

Result<void> BiffWorkbook::place_cells(std::string_view name, SheetGrid& grid) const {
  const Sheet* sheet = nullptr;
  for (const Sheet& s : sheets_) {
    if (s.name == name) {
      sheet = &s;
      break;
    }
  }
  if (sheet == nullptr) return {};

  Records records(stream_, sheet->offset);
  Record record;
  PendingText text;
  // Embedded charts bring substreams of their own, each between a BOF and an EOF.
  for (int depth = 0;;) {
    auto more = records.next(record);
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    if (depth == 0 && record.type != kBof) return damaged_stream();
    if (record.type == kBof) {
      ++depth;
      continue;
    }
    if (record.type == kEof) {
      if (--depth == 0) break;
      continue;
    }
    if (depth > 1) continue;

    const std::string_view d = record.data;
    if (record.type == kContinue) {
      if (text.continuing()) {
        auto done = text.more(d, grid);
        if (!done) return std::move(done).take_error();
      }
      continue;
    }
    if (record.type == kString) {
      if (text.waiting_for_string()) {
        auto done = text.begin(d, biff8_, codepage_, grid);
        if (!done) return std::move(done).take_error();
      }
      continue;
    }
    const bool cell_record = record.type == kNumber || record.type == kRk || record.type == kMulRk ||
                             record.type == kBoolErr || record.type == kFormula;
    if (!cell_record) continue;
    text.drop();
    if (d.size() < 6) return damaged_stream();
    const std::size_t row = read_at<std::uint16_t>(d, 0);
    const std::size_t column = read_at<std::uint16_t>(d, 2);
    const std::uint16_t xf = read_at<std::uint16_t>(d, 4);
    switch (record.type) {
      case kNumber:
        if (d.size() < 14) return damaged_stream();
        grid.set(row, column, number_cell(read_at<double>(d, 6), xf));
        break;
      case kRk:
        if (d.size() < 10) return damaged_stream();
        grid.set(row, column, number_cell(rk_number(read_at<std::uint32_t>(d, 6)), xf));
        break;
      case kMulRk:
        // The first column, then (format, number) pairs, then the last column.
        for (std::size_t at = 4, c = column; at + 6 <= d.size() - 2; at += 6, ++c)
          grid.set(row, c, number_cell(rk_number(read_at<std::uint32_t>(d, at + 2)), read_at<std::uint16_t>(d, at)));
        break;
      case kBoolErr:
        if (d.size() < 8) return damaged_stream();
        grid.set(
            row, column,
            d[7] ? Cell::of_text(error_text(static_cast<std::uint8_t>(d[6])), CellKind::Error) : bool_cell(d[6] != 0));
        break;
      case kFormula: {
        if (d.size() < 14) return damaged_stream();
        // A result that is no number is marked by 0xFFFF in its last two bytes; its first
        // byte tells its kind.
        if (read_at<std::uint16_t>(d, 12) != 0xFFFF) {
          grid.set(row, column, number_cell(read_at<double>(d, 6), xf));
          break;
        }
        switch (d[6]) {
          case 0:
            text.start(row, column);
            break;
          case 1:
            grid.set(row, column, bool_cell(d[8] != 0));
            break;
          case 2:
            grid.set(row, column, Cell::of_text(error_text(static_cast<std::uint8_t>(d[8])), CellKind::Error));
            break;
          case 3:
            grid.set(row, column, Cell::of_text(""));
            break;
          default:
            break;
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace velmora::formats
