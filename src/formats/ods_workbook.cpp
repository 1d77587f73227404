// OpenDocument spreadsheets (ods): the tables of the package's content part, with their
// repeated rows and cells.
#include "base/numbers.h"
#include "base/text.h"
#include "formats/workbook.h"
#include "formats/xml_scanner.h"
#include "formats/zip_package.h"

namespace velmora::formats {

namespace {

using Event = XmlScanner::Event;

// Repeats beyond the sheet limits only ever describe empty filler.
constexpr std::uint64_t kMaxRows = SheetGrid::kMaxRows;
constexpr std::uint64_t kMaxColumns = SheetGrid::kMaxColumns;
constexpr std::string_view kTruncated = "unexpected end of the content part";

// A missing, unparsable or zero count reads as 1, so an element counts at least once: "3" gives 3,
// "0" gives 1. Nothing limits the result here, so the callers must clamp it before they use it as
// a size.
std::uint64_t repeat_count(const XmlScanner& xml, std::string_view attribute) {
  const std::string* text = xml.attribute(attribute);
  auto n = text ? numbers::parse_u64(*text) : std::nullopt;
  return n && *n > 0 ? *n : 1;
}

// A paragraph's text with its space, tab and line-break elements written out.
Result<std::string> paragraph_text(XmlScanner& xml) {
  // The scanner stands just inside the paragraph, so the depth starts at 1 and the paragraph's own
  // End brings it to 0. Text is kept at whatever depth it appears, so the words of nested elements
  // join the paragraph's. The count needs an End for each Start, or the loop would run on into the
  // next element.
  std::string out;
  for (int depth = 1; depth > 0;) {
    auto event = xml.next();
    if (!event) return std::move(event).take_error();
    switch (*event) {
      case Event::Done:
        return make_error(std::string(kTruncated));
      case Event::Text:
        out += xml.text();
        break;
      case Event::End:
        --depth;
        break;
      case Event::Start:
        ++depth;
        // The attribute holds the length of a run of spaces, 1 when absent. The cap keeps one
        // small element from asking for a huge string: a count of 5000 adds 1024 spaces.
        if (xml.name() == "s") out.append(static_cast<std::size_t>(std::min<std::uint64_t>(repeat_count(xml, "c"), 1024)), ' ');
        else if (xml.name() == "tab") out += '\t';
        else if (xml.name() == "line-break") out += '\n';
        break;
    }
  }
  return out;
}

// The cell's value by its value type; text cells gather their paragraphs.
Result<Cell> read_cell(XmlScanner& xml) {
  // Copied: the scanner reuses its attribute storage for the elements inside the cell.
  const std::optional<std::string> type =
      xml.attribute("value-type") ? std::optional<std::string>(*xml.attribute("value-type")) : std::nullopt;
  Cell cell;
  if (type) {
    if (*type == "float" || *type == "percentage" || *type == "currency") {
      const std::string* value = xml.attribute("value");
      // A value that is missing or does not parse to a finite number leaves the cell as it was
      // constructed, and the sheet still reads on.
      if (auto d = value ? numbers::parse_finite_float(text::trim(*value)) : std::nullopt) cell = Cell::of_number(*d);
    } else if (*type == "date") {
      if (const std::string* value = xml.attribute("date-value")) cell = Cell::of_text(*value, CellKind::IsoDateTime);
    } else if (*type == "time") {
      if (const std::string* value = xml.attribute("time-value")) cell = Cell::of_text(*value, CellKind::IsoDuration);
    } else if (*type == "boolean") {
      const std::string* value = xml.attribute("boolean-value");
      cell.kind = CellKind::Bool;
      // Anything other than exactly "true", a missing attribute included, gives false.
      cell.boolean = value && *value == "true";
    }
  }
  // The paragraphs: the text of string cells (and of cells whose type is unknown).
  std::string paragraphs;
  // Also records whether a paragraph was seen at all: a string cell with one empty paragraph
  // becomes an empty text, while one without paragraphs keeps the cell as constructed.
  bool first = true;
  // This runs for numbers and dates too, because it moves the scanner past the cell's content,
  // where the walk over the row goes on. A callback answers true when it has consumed the element
  // itself and false to have the walk go into it.
  auto walked = xml.walk_content(
      [&]() -> Result<bool> {
        if (xml.name() == "p") {
          auto t = paragraph_text(xml);
          if (!t) return std::move(t).take_error();
          if (!first) paragraphs += '\n';
          paragraphs += *t;
          first = false;
          return true;
        }
        if (xml.name() == "annotation") {
          // A note attached to a cell has paragraphs of its own; walked into, they would be mixed
          // into the cell's text.
          auto skipped = xml.skip_element();
          if (!skipped) return std::move(skipped).take_error();
          return true;
        }
        return false;
      },
      kTruncated);
  if (!walked) return std::move(walked).take_error();
  // The other known types keep the value taken from their attributes, and their paragraphs, which
  // hold the displayed form, are dropped.
  if ((!type || *type == "string") && !first) cell = Cell::of_text(std::move(paragraphs));
  return cell;
}

// A row's cells as spans, each cell kept once however many columns it repeats over; empty
// cells only move the column. Repeats past the sheet's last column are dropped.
std::vector<CellSpan> row_spans(std::vector<std::pair<Cell, std::uint64_t>> cells) {
  std::vector<CellSpan> spans;
  // Cells of (empty, 2), (x, 3) and (empty, 4) give one span at column 2 with count 3, and the
  // column ends at 9.
  std::uint64_t column = 0;
  for (auto& [cell, n] : cells) {
    if (column >= kMaxColumns) break;
    // The check above keeps column below the limit, so the subtraction cannot wrap and the sum
    // below cannot pass the limit. Two columns before the end, a repeat of 5 is cut to 2 and the
    // next pass leaves the loop.
    const std::uint64_t count = std::min(n, kMaxColumns - column);
    if (cell.kind != CellKind::Empty)
      spans.push_back(CellSpan{static_cast<std::size_t>(column), static_cast<std::size_t>(count), std::move(cell)});
    column += count;
  }
  return spans;
}

// Holds the whole content part as text and collects the table names once, on opening. Each
// read_sheet scans that text again from the start, so no scan position is kept between reads and
// sheets can be read in any order or more than once.
class OdsWorkbook final : public Workbook {
 public:
  static Result<std::unique_ptr<Workbook>> open(const std::string& path) {
    auto zip = ZipPackage::open(path);
    if (!zip) return std::move(zip).take_error();
    auto mimetype = zip->read("mimetype");
    if (!mimetype) return std::move(mimetype).take_error();
    if (!*mimetype || !(*mimetype)->starts_with("application/vnd.oasis.opendocument.spreadsheet"))
      return make_error("not an OpenDocument spreadsheet");
    auto content = zip->read("content.xml");
    if (!content) return std::move(content).take_error();
    if (!*content) return make_error("not an OpenDocument spreadsheet: 'content.xml' is missing");
    // The bytes move into the book first and the scanner below is set on the book's own content_,
    // since `content` no longer holds them.
    auto book = std::unique_ptr<OdsWorkbook>(new OdsWorkbook(std::move(**content)));
    XmlScanner xml(book->content_);
    auto scanned = xml.each_start([&]() -> Result<bool> {
      if (xml.name() == "table") {
        const std::string* name = xml.attribute("name");
        book->names_.push_back(name ? *name : std::string());
      }
      return true;
    });
    if (!scanned) return std::move(scanned).take_error();
    return std::unique_ptr<Workbook>(std::move(book));
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<SheetRows> read_sheet(std::string_view name) override {
    XmlScanner xml(content_);
    // Set only when a table matches, which tells a sheet that was not found from one that failed
    // to parse: a parse failure travels inside this value, not in `scanned`.
    std::optional<Result<SheetRows>> table;
    auto scanned = xml.each_start([&]() -> Result<bool> {
      if (xml.name() != "table") return true;
      const std::string* table_name = xml.attribute("name");
      if (table_name && *table_name == name) {
        table = read_table(xml);
        // Ends the scan, so the first table of that name is the one read and the rest of the
        // content is not scanned.
        return false;
      }
      // Passes over the whole table without building cells for it.
      auto skipped = xml.skip_element();
      if (!skipped) return std::move(skipped).take_error();
      return true;
    });
    if (!scanned) return std::move(scanned).take_error();
    if (table) return std::move(*table);
    return make_error("no sheet named '" + std::string(name) + "'");
  }

 private:
  explicit OdsWorkbook(std::string content) : content_(std::move(content)) {}

  static Result<SheetRows> read_table(XmlScanner& xml) {
    std::vector<RowBlock> blocks;
    // The sheet row at which the next row element starts. It never exceeds kMaxRows, which the
    // subtractions below rely on.
    std::uint64_t row = 0;
    auto walked = xml.walk_content(
        [&]() -> Result<bool> {
          // Column definitions, header-row groups and the like are walked into.
          if (xml.name() != "table-row") return false;
          // Read before the cells are walked, as the scanner reuses its attribute storage for the
          // elements inside the row. The column count below is taken before read_cell for the same
          // reason.
          std::uint64_t rows = repeat_count(xml, "number-rows-repeated");
          std::vector<std::pair<Cell, std::uint64_t>> cells;  // cell, columns it repeats over
          auto cells_read = xml.walk_content(
              [&]() -> Result<bool> {
                if (xml.name() != "table-cell" && xml.name() != "covered-table-cell") return false;
                std::uint64_t columns = repeat_count(xml, "number-columns-repeated");
                auto cell = read_cell(xml);
                if (!cell) return std::move(cell).take_error();
                cells.emplace_back(std::move(*cell), columns);
                return true;
              },
              kTruncated);
          if (!cells_read) return std::move(cells_read).take_error();
          // Rows past the limit have still been walked, to move the scanner on, but their cells
          // are dropped.
          if (row < kMaxRows) {
            std::vector<CellSpan> spans = row_spans(std::move(cells));
            // A repeated row is stored once with its count: row 4 repeated 3 times becomes one
            // block at 4 with 3 rows. A row without filled cells adds no block and only moves the
            // position.
            if (!spans.empty())
              blocks.push_back(RowBlock{static_cast<std::size_t>(row),
                                        static_cast<std::size_t>(std::min(rows, kMaxRows - row)), std::move(spans)});
          }
          // Compares before adding, so that a repeat count near the top of 64 bits cannot wrap the
          // sum. Row 5 with 3 repeats moves to 8; a count that reaches the limit stops at
          // kMaxRows.
          row = rows >= kMaxRows - row ? kMaxRows : row + rows;
          return true;
        },
        kTruncated);
    if (!walked) return std::move(walked).take_error();
    return used_area_of(std::move(blocks));
  }

  std::string content_;
  std::vector<std::string> names_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::string& path) { return OdsWorkbook::open(path); }

}  // namespace velmora::formats
