// Office Open XML workbooks (xlsx, xlsm): the zip package's workbook part, its relations,
// the shared strings, the number formats that mark date cells, and one worksheet part.
#include <unordered_map>
#include <unordered_set>

#include "base/numbers.h"
#include "base/text.h"
#include "formats/ooxml_package.h"
#include "formats/workbook.h"
#include "formats/xml_scanner.h"
#include "formats/zip_package.h"

namespace velmora::formats {

namespace {

using Event = XmlScanner::Event;

// "BC12" -> column 54, row 11 (both from 0).
std::optional<std::pair<std::size_t, std::size_t>> parse_cell_reference(std::string_view ref) {
  std::size_t i = 0, column = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters act as digits from 1 to 26 with no zero, and 0x20 folds capitals to small letters.
    // For "BC", B gives 2 and C gives 2 * 26 + 3 = 55, which becomes 54 when counted from 0.
    column = column * 26 + static_cast<std::size_t>((ref[i] | 0x20) - 'a' + 1);
    // 16384 is the last column of a sheet, XFD. Testing inside the loop also keeps a long run of
    // letters from overflowing.
    if (column > 16384) return std::nullopt;
    ++i;
  }
  auto row = numbers::parse_u64(ref.substr(i));
  // Rejects a reference without letters, and row 0 before the subtraction below could wrap.
  // 1048576 is the last row of a sheet.
  if (i == 0 || !row || *row == 0 || *row > 1048576) return std::nullopt;
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(*row - 1), column - 1};
}

// load() runs once inside open() and fills the sheet list, shared strings and date styles.
// Worksheets are read later by read_cells(), which only looks things up in those lists.
class XlsxWorkbook final : public OoxmlWorkbook {
 public:
  static Result<std::unique_ptr<Workbook>> open(const std::string& path) {
    auto zip = ZipPackage::open(path);
    if (!zip) return std::move(zip).take_error();
    auto book = std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook(std::move(*zip)));
    auto loaded = book->load();
    if (!loaded) return std::move(loaded).take_error();
    return std::unique_ptr<Workbook>(std::move(book));
  }

 private:
  explicit XlsxWorkbook(ZipPackage zip) : OoxmlWorkbook(std::move(zip)) {}

  Result<SheetRows> parse_sheet(std::string_view bytes, const std::string&) const override { return read_cells(bytes); }

  Result<void> load() {
    auto parts = locate_ooxml_parts(zip_, "xl/workbook.xml");
    if (!parts) return std::move(parts).take_error();
    // The located part may be a binary one, which the XML scanner could not read, so such a
    // package is refused here.
    if (parts->workbook.ends_with(".bin")) return make_error("a binary workbook, not an XML one");
    auto workbook = zip_.read(parts->workbook);
    if (!workbook) return std::move(workbook).take_error();

    XmlScanner xml(**workbook);
    auto scanned = xml.each_start([&]() -> Result<bool> {
      if (xml.name() == "workbookPr") {
        const std::string* flag = xml.attribute("date1904");
        // A missing attribute means the 1900 date system.
        date1904_ = flag && (*flag == "1" || *flag == "true");
      } else if (xml.name() == "sheet") {
        const std::string* name = xml.attribute("name");
        const std::string* id = xml.attribute("id");
        const std::string* target = id ? parts->target_of(*id) : nullptr;
        // A sheet with no name, or whose relation leads to no part, is left out without failing
        // the workbook.
        if (name && target) add_sheet(*name, *target);
      }
      return true;
    });
    if (!scanned) return std::move(scanned).take_error();
    auto loaded = load_shared_strings(parts->shared_strings);
    if (!loaded) return loaded;
    return load_date_styles(parts->styles);
  }

  Result<void> load_shared_strings(const std::string& part) {
    auto bytes = zip_.read(part);
    if (!bytes) return std::move(bytes).take_error();
    // A workbook without this part is valid and has an empty list.
    if (!*bytes) return {};
    XmlScanner xml(**bytes);
    // Gathers all the text runs of one item, since rich text splits a string over several <t>
    // elements: "Total" and " 2024" become the single entry "Total 2024".
    std::string current;
    bool in_item = false;
    int phonetic_depth = 0;  // inside <rPh>: a reading aid, not part of the text
    bool in_text = false;
    for (;;) {
      auto event = xml.next();
      if (!event) return std::move(event).take_error();
      if (*event == Event::Done) break;
      if (*event == Event::Start) {
        if (xml.name() == "si") {
          in_item = true;
          current.clear();
        } else if (xml.name() == "rPh") {
          ++phonetic_depth;
        } else if (xml.name() == "t") {
          in_text = true;
        }
      } else if (*event == Event::End) {
        if (xml.name() == "si") {
          // Added at the end tag even when empty, because cells refer to strings by position and a
          // skipped item would shift all later ones.
          shared_strings_.push_back(std::move(current));
          current.clear();
          in_item = false;
        } else if (xml.name() == "rPh") {
          --phonetic_depth;
        } else if (xml.name() == "t") {
          in_text = false;
        }
      } else if (*event == Event::Text && in_item && in_text && phonetic_depth == 0) {
        // Text counts only within <t> inside an item, which keeps out the white space between
        // elements.
        current += xml.text();
      }
    }
    return {};
  }

  Result<void> load_date_styles(const std::string& part) {
    auto bytes = zip_.read(part);
    if (!bytes) return std::move(bytes).take_error();
    if (!*bytes) return {};
    // Must hold the custom formats before the <xf> elements are reached, as each one is judged on
    // the spot in this single pass.
    std::unordered_set<std::uint64_t> custom_dates;
    XmlScanner xml(**bytes);
    bool in_cell_xfs = false;
    for (;;) {
      auto event = xml.next();
      if (!event) return std::move(event).take_error();
      if (*event == Event::Done) break;
      // Handled before the next line drops everything but start tags. <xf> elements also occur
      // outside cellXfs, and those must not take up positions.
      if (*event == Event::End && xml.name() == "cellXfs") in_cell_xfs = false;
      if (*event != Event::Start) continue;
      if (xml.name() == "numFmt") {
        const std::string* id = xml.attribute("numFmtId");
        const std::string* code = xml.attribute("formatCode");
        auto number = id ? numbers::parse_u64(*id) : std::nullopt;
        if (number && code && is_date_format_code(*code)) custom_dates.insert(*number);
      } else if (xml.name() == "cellXfs") {
        in_cell_xfs = true;
      } else if (xml.name() == "xf" && in_cell_xfs) {
        const std::string* id = xml.attribute("numFmtId");
        auto number = id ? numbers::parse_u64(*id) : std::nullopt;
        // Each <xf> of the block adds an entry, false if it has no readable format number, so that
        // a cell's style index keeps pointing at its own entry.
        date_styles_.push_back(number && (is_builtin_date_format(*number) || custom_dates.contains(*number)));
      }
    }
    return {};
  }

  // The type decides which text is used: inline strings take theirs from <is>, the others from
  // <v>. A cell lacking the text it needs comes out empty.
  Cell cell_of(std::string_view type, const std::string* style, std::optional<std::string> value,
               std::optional<std::string> inline_text) const {
    if (type == "inlineStr") return inline_text ? Cell::of_text(std::move(*inline_text)) : Cell();
    if (!value) return Cell();
    if (type == "s") {
      auto index = numbers::parse_u64(text::trim(*value));
      // An unreadable or out-of-range index gives an empty cell and does not fail the sheet.
      if (!index || *index >= shared_strings_.size()) return Cell();
      return Cell::of_text(shared_strings_[static_cast<std::size_t>(*index)]);
    }
    if (type == "str") return Cell::of_text(std::move(*value));
    if (type == "b") {
      Cell c;
      c.kind = CellKind::Bool;
      c.boolean = text::trim(*value) == "1" || text::trim(*value) == "true";
      return c;
    }
    if (type == "e") return Cell::of_text(std::move(*value), CellKind::Error);
    if (type == "d") return Cell::of_text(std::move(*value), CellKind::IsoDateTime);
    // Reached by "n", the default, and by types not named above. Text that is not a finite number
    // is kept as text, so the content is not lost.
    auto number = numbers::parse_finite_float(text::trim(*value));
    if (!number) return Cell::of_text(std::move(*value));
    auto format = style ? numbers::parse_u64(*style) : std::nullopt;
    // A missing or unreadable style is passed as the largest 64-bit value, an index that no style
    // list reaches.
    return number_cell(*number, format.value_or(UINT64_MAX));
  }

  Result<SheetRows> read_cells(std::string_view text) const {
    SheetGrid grid;
    XmlScanner xml(text);
    // Rows and cells may leave out their position and then follow the one before. After a row with
    // r="5", row is 4 and next_row is 5, so a row without r lands at index 5.
    std::size_t row = 0, next_row = 0, column = 0;
    for (;;) {
      auto event = xml.next();
      if (!event) return std::move(event).take_error();
      if (*event == Event::Done) break;
      if (*event != Event::Start) continue;
      if (xml.name() == "row") {
        const std::string* r = xml.attribute("r");
        auto number = r ? numbers::parse_u64(*r) : std::nullopt;
        // An r of 0 is treated like a missing one, which also keeps the subtraction from wrapping.
        row = number && *number > 0 ? static_cast<std::size_t>(*number - 1) : next_row;
        next_row = row + 1;
        column = 0;
      } else if (xml.name() == "c") {
        const std::string* ref = xml.attribute("r");
        // Only the column is taken from the reference; the row is that of the enclosing <row>.
        // After C3, at column 2, a cell without a usable reference goes to column 3.
        if (auto at = ref ? parse_cell_reference(*ref) : std::nullopt) column = at->second;
        std::string type = xml.attribute("t") ? *xml.attribute("t") : "n";
        std::optional<std::string> style;
        // Copied, like the type, before walk_content moves the scanner on to the cell's children.
        if (const std::string* s = xml.attribute("s")) style = *s;
        std::optional<std::string> value, inline_text;
        auto walked = xml.walk_content(
            [&]() -> Result<bool> {
              std::optional<std::string>* target = xml.name() == "v" ? &value : xml.name() == "is" ? &inline_text : nullptr;
              // False marks a child whose content was not read here, such as a formula.
              if (!target) return false;
              auto text = xml.element_text();
              if (!text) return std::move(text).take_error();
              *target = std::move(*text);
              return true;
            },
            "unexpected end of the worksheet");
        if (!walked) return std::move(walked).take_error();
        grid.set(row, column, cell_of(type, style ? &*style : nullptr, std::move(value), std::move(inline_text)));
        ++column;
      }
    }
    return grid.take_used_area();
  }

};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::string& path) { return XlsxWorkbook::open(path); }

}  // namespace velmora::formats
