/*
 * Delivers the rows of one worksheet as typed values. The workbook is opened, the named or first
 * sheet is read as a compact used area, and the start row and optional header fix the column names
 * and the schema shared by the rows. Blocks are then spread into full-width rows one at a time,
 * passed through the declared fields and handed to the callback until the sheet or the delivery
 * ends. Header cells go through cell_to_text and data cells through cell_value, so one cell can
 * read differently in the two roles.
 */
#include "formats/workbook_reader.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "formats/line_source.h"

namespace velmora::formats {

using plan::Row;
using plan::Value;

namespace {

// From here on a double cannot hold every whole number: 2^53 + 1 is stored as 2^53, so a value
// this large may not be the exact integer.
constexpr double kTwoTo53 = 9007199254740992.0;

bool is_whole_below_2_53(double d) { return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < kTwoTo53; }

// Calendar text handed out by a legacy reader: a Date at midnight, else a DateTime.
Value calendar_value(const std::string& text) {
  // Ten characters are a bare "YYYY-MM-DD".
  if (text.size() == 10) return Value::date(text);
  // A midnight time is cut off, so "2024-01-01 00:00:00" becomes the Date 2024-01-01.
  if (text.size() >= 19 && text.compare(10, 9, " 00:00:00") == 0 && text.size() == 19) return Value::date(text.substr(0, 10));
  return Value::date_time(text);
}

std::string calendar_text(const std::string& text) {
  if (text.size() == 19 && text.compare(10, 9, " 00:00:00") == 0) return text.substr(0, 10);
  return text;
}

// The block holding row `row` of the used area, or nullptr when that row is empty.
const RowBlock* block_holding(const std::vector<RowBlock>& blocks, std::size_t row) {
  // Finds the first block that starts after the row; only the one before it can hold the row. With
  // blocks at row 0 and at row 4 repeated three times, row 5 falls in the second because 5 < 7,
  // and row 2 falls in neither.
  auto after = std::upper_bound(blocks.begin(), blocks.end(), row,
                                [](std::size_t r, const RowBlock& block) { return r < block.row; });
  if (after == blocks.begin()) return nullptr;
  const RowBlock& block = *std::prev(after);
  return row < block.row + block.repeat ? &block : nullptr;
}

}  // namespace

std::string cell_to_text(const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Int:
      return std::to_string(cell.integer);
    case CellKind::Float:
      return numbers::float_to_plain_text(cell.number);
    case CellKind::Text:
    case CellKind::IsoDateTime:
    case CellKind::IsoDuration:
      return cell.text;
    case CellKind::DateTimeText:
      return calendar_text(cell.text);
    case CellKind::Bool:
      return cell.boolean ? "true" : "false";
    case CellKind::DateTimeSerial:
      if (auto dt = serial_to_date_time(cell.number, cell.date1904)) return dt->text;
      // A serial with no calendar date, such as 60 in the 1900 numbering, is shown as its number.
      return numbers::float_to_plain_text(cell.number);
    // An error cell gives no text, so a header cell that holds one is treated as blank.
    case CellKind::Error:
    case CellKind::Empty:
      return "";
  }
  return "";
}

Value cell_value(const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Int:
      return Value::integer(cell.integer);
    case CellKind::Float:
      // Spreadsheets commonly store whole numbers as doubles, so 42.0 is delivered as the integer
      // 42, while 42.5 stays a float.
      if (is_whole_below_2_53(cell.number)) return Value::integer(static_cast<std::int64_t>(cell.number));
      return Value::floating(cell.number);
    case CellKind::Text:
    case CellKind::IsoDuration:
      return Value::string(cell.text);
    case CellKind::Bool:
      return Value::boolean(cell.boolean);
    case CellKind::DateTimeSerial:
      if (auto dt = serial_to_date_time(cell.number, cell.date1904))
        return dt->midnight ? Value::date(std::move(dt->text)) : Value::date_time(std::move(dt->text));
      return Value::floating(cell.number);
    case CellKind::DateTimeText:
      return calendar_value(cell.text);
    case CellKind::IsoDateTime:
      return Value::date_time(cell.text);
    case CellKind::Error:
    case CellKind::Empty:
      return Value::null();
  }
  return Value::null();
}

Result<void> read_workbook_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                const FileRowCallback& on_row, std::vector<std::string>& warnings) {
  // Checked before opening, because a C string ends at the first NUL and would name a different
  // file.
  if (path_holds_nul(path))
    return make_error(fmt::format("cannot open Excel file '{}': {}", printable_path(path), kPathHoldsNul));
  auto opened = open_workbook(path);
  if (!opened) return make_error(fmt::format("cannot open Excel file '{}': {}", path, opened.error()));
  Workbook& book = **opened;

  // Only a starting value; both branches below replace it or return.
  Result<SheetRows> sheet = SheetRows();
  const std::string wanted(text::trim(spec.sheet_name));
  if (!wanted.empty()) {
    const auto& names = book.sheet_names();
    // The name must match exactly, letter case included; only the white space around the wanted
    // name is ignored.
    if (std::find(names.begin(), names.end(), wanted) == names.end())
      return make_error(fmt::format("sheet '{}' not found. Available: {}", wanted, fmt::join(names, ", ")));
    sheet = book.read_sheet(wanted);
    if (!sheet) return make_error(fmt::format("cannot read sheet '{}': {}", wanted, sheet.error()));
  } else {
    if (book.sheet_names().empty()) return make_error(fmt::format("'{}' contains no sheets", path));
    sheet = book.read_sheet(book.sheet_names().front());
    if (!sheet) return make_error(fmt::format("cannot read the first sheet: {}", sheet.error()));
  }
  const std::vector<RowBlock>& blocks = sheet->blocks;
  const std::size_t width = sheet->width;

  // Rows are counted over the whole used area, empty ones included.
  std::size_t next = static_cast<std::size_t>(std::min<std::uint64_t>(spec.start_row - 1, sheet->height));
  std::vector<std::string> header;
  if (spec.has_header) {
    // A start row beyond the used area leaves no header and no data, which is an empty result and
    // not an error.
    if (next >= sheet->height) return {};
    std::vector<std::string> cells(width);
    // A header row that is wholly empty has no block, so all its names stay blank for
    // finish_header_names.
    if (const RowBlock* block = block_holding(blocks, next)) {
      for (const CellSpan& span : block->spans) {
        const std::string name(text::trim(cell_to_text(span.cell)));
        // A repeated header cell names each column it covers. The span stays within the width, as
        // its column counts from the left edge of the used area.
        std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(span.column), span.count, name);
      }
    }
    header = finish_header_names(std::move(cells), warnings);
    ++next;
  }

  // Every column of the used area gets a name: the header's, or its position beyond it.
  std::vector<std::string> names;
  names.reserve(width);
  for (std::size_t i = 0; i < width; ++i) names.push_back(i < header.size() ? header[i] : generated_column_name(i));
  const plan::RowSchemaPtr schema = plan::build_row_schema(names);

  // Rows in no block are wholly empty and give no row. Each row is built as it is delivered,
  // so a sheet whose rows are wide is never held whole, and reading stops with the delivery.
  FileFieldSelector selector = build_file_field_selector(spec.fields);
  RowDelivery delivery(remaining, on_row);
  for (const RowBlock& block : blocks) {
    // Skips blocks that end before the first data row. A block at row 2 repeated four times with
    // next at 4 ends at 6, so it is kept and the loop below delivers rows 4 and 5.
    if (block.row + block.repeat <= next) continue;
    // Built once per block and copied into each repeated row; columns without a span keep the
    // default Value.
    std::vector<Value> values(width);
    for (const CellSpan& span : block.spans)
      std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(span.column), span.count, cell_value(span.cell));
    for (std::size_t r = std::max(block.row, next); r < block.row + block.repeat; ++r) {
      // Asked before the row is built, so no work is spent on a row that would not be taken. A
      // delivery that has ended is a normal finish, hence the empty success result.
      if (!delivery.open()) return {};
      if (!delivery.deliver(apply_file_fields(selector, Row(schema, values), spec.fields))) return {};
    }
  }
  return {};
}

}  // namespace velmora::formats
