// Office Open XML workbooks (xlsx, xlsm): the zip package's workbook part, its relations,
// the shared strings, the number formats that mark date cells, and one worksheet part.
#include <unordered_map>
#include <unordered_set>

#include "base/numbers.h"
#include "base/text.h"
#include "formats/workbook.h"
#include "formats/xml_scanner.h"
#include "formats/zip_package.h"

namespace velmora::formats {

namespace {

using Event = XmlScanner::Event;

// Built-in number formats that show dates or times.
bool is_builtin_date_format(std::uint64_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A format code shows a date or time when, outside quoted text, escapes and bracketed
// colour or condition sections, it uses one of the letters d, m, y, h or s.
bool is_date_format_code(std::string_view code) {
  bool in_quotes = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_quotes) {
      if (c == '"') in_quotes = false;
      continue;
    }
    if (c == '"') {
      in_quotes = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      std::size_t close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inner = code.substr(i + 1, close - i - 1);
      // Elapsed-time sections ([h], [mm], [ss]) are times; colours and conditions are not.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
      i = close;
    } else if (c == ';') {
      return false;  // only the first section decides
    } else {
      char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') return true;
    }
  }
  return false;
}

// "BC12" -> column 54, row 11 (both from 0).
std::optional<std::pair<std::size_t, std::size_t>> parse_cell_reference(std::string_view ref) {
  std::size_t i = 0, column = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    column = column * 26 + static_cast<std::size_t>((ref[i] | 0x20) - 'a' + 1);
    if (column > 16384) return std::nullopt;
    ++i;
  }
  auto row = numbers::parse_u64(ref.substr(i));
  if (i == 0 || !row || *row == 0 || *row > 1048576) return std::nullopt;
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(*row - 1), column - 1};
}

// A part name relative to the folder of `base` ("xl/workbook.xml" + "worksheets/s1.xml").
std::string resolve_part(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::size_t slash = base.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(base.substr(0, slash + 1));
  std::string path = folder + std::string(target);
  // Fold "../" steps.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string relations_part(std::string_view part) {
  std::size_t slash = part.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string name(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return folder + "_rels/" + name + ".rels";
}

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // the part name, resolved against the source part
};

// The relationships of a part (none when it has no relations part).
Result<std::vector<Relationship>> read_relations(const ZipPackage& zip, std::string_view part) {
  std::vector<Relationship> relations;
  auto bytes = zip.read(relations_part(part));
  if (!bytes) return std::move(bytes).take_error();
  if (!*bytes) return relations;
  XmlScanner xml(**bytes);
  auto scanned = xml.each_start([&]() -> Result<bool> {
    const std::string* id = xml.attribute("Id");
    const std::string* type = xml.attribute("Type");
    const std::string* target = xml.attribute("Target");
    if (xml.name() == "Relationship" && id && target)
      relations.push_back({*id, type ? *type : std::string(), resolve_part(part, *target)});
    return true;
  });
  if (!scanned) return std::move(scanned).take_error();
  return relations;
}

const Relationship* find_by_type(const std::vector<Relationship>& relations, std::string_view type_suffix) {
  for (const auto& r : relations)
    if (r.type.ends_with(type_suffix)) return &r;
  return nullptr;
}

class XlsxWorkbook final : public Workbook {
 public:
  static Result<std::unique_ptr<Workbook>> open(const std::string& path) {
    auto zip = ZipPackage::open(path);
    if (!zip) return std::move(zip).take_error();
    auto book = std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook(std::move(*zip)));
    auto loaded = book->load();
    if (!loaded) return std::move(loaded).take_error();
    return std::unique_ptr<Workbook>(std::move(book));
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<SheetRows> read_sheet(std::string_view name) override {
    auto found = std::find(names_.begin(), names_.end(), name);
    if (found == names_.end()) return make_error("no sheet named '" + std::string(name) + "'");
    const std::string& part = parts_[static_cast<std::size_t>(found - names_.begin())];
    auto bytes = zip_.read(part);
    if (!bytes) return std::move(bytes).take_error();
    if (!*bytes) return make_error("the worksheet part '" + part + "' is missing");
    return read_cells(**bytes);
  }

 private:
  explicit XlsxWorkbook(ZipPackage zip) : zip_(std::move(zip)) {}

  Result<void> load() {
    // The package relations name the workbook part by its type; the usual name otherwise.
    auto root = read_relations(zip_, "");
    if (!root) return std::move(root).take_error();
    const Relationship* document = find_by_type(*root, "/officeDocument");
    const std::string workbook_part = document ? document->target : "xl/workbook.xml";
    auto workbook = zip_.read(workbook_part);
    if (!workbook) return std::move(workbook).take_error();
    if (!*workbook) return make_error("not an Office Open XML workbook: '" + workbook_part + "' is missing");
    auto relations = read_relations(zip_, workbook_part);
    if (!relations) return std::move(relations).take_error();

    XmlScanner xml(**workbook);
    auto scanned = xml.each_start([&]() -> Result<bool> {
      if (xml.name() == "workbookPr") {
        const std::string* flag = xml.attribute("date1904");
        date1904_ = flag && (*flag == "1" || *flag == "true");
      } else if (xml.name() == "sheet") {
        const std::string* name = xml.attribute("name");
        const std::string* id = xml.attribute("id");
        auto target = std::find_if(relations->begin(), relations->end(),
                                   [&](const Relationship& r) { return id && r.id == *id; });
        if (name && target != relations->end()) {
          names_.push_back(*name);
          parts_.push_back(target->target);
        }
      }
      return true;
    });
    if (!scanned) return std::move(scanned).take_error();
    const Relationship* strings = find_by_type(*relations, "/sharedStrings");
    const Relationship* styles = find_by_type(*relations, "/styles");
    auto loaded = load_shared_strings(strings ? strings->target : "xl/sharedStrings.xml");
    if (!loaded) return loaded;
    return load_date_styles(styles ? styles->target : "xl/styles.xml");
  }

  Result<void> load_shared_strings(const std::string& part) {
    auto bytes = zip_.read(part);
    if (!bytes) return std::move(bytes).take_error();
    if (!*bytes) return {};
    XmlScanner xml(**bytes);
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
          strings_.push_back(std::move(current));
          current.clear();
          in_item = false;
        } else if (xml.name() == "rPh") {
          --phonetic_depth;
        } else if (xml.name() == "t") {
          in_text = false;
        }
      } else if (*event == Event::Text && in_item && in_text && phonetic_depth == 0) {
        current += xml.text();
      }
    }
    return {};
  }

  Result<void> load_date_styles(const std::string& part) {
    auto bytes = zip_.read(part);
    if (!bytes) return std::move(bytes).take_error();
    if (!*bytes) return {};
    std::unordered_set<std::uint64_t> custom_dates;
    XmlScanner xml(**bytes);
    bool in_cell_xfs = false;
    for (;;) {
      auto event = xml.next();
      if (!event) return std::move(event).take_error();
      if (*event == Event::Done) break;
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
        date_styles_.push_back(number && (is_builtin_date_format(*number) || custom_dates.contains(*number)));
      }
    }
    return {};
  }

  bool is_date_style(const std::string* style) const {
    if (!style) return false;
    auto index = numbers::parse_u64(*style);
    return index && *index < date_styles_.size() && date_styles_[static_cast<std::size_t>(*index)];
  }

  Cell cell_of(std::string_view type, const std::string* style, std::optional<std::string> value,
               std::optional<std::string> inline_text) const {
    if (type == "inlineStr") return inline_text ? Cell::of_text(std::move(*inline_text)) : Cell();
    if (!value) return Cell();
    if (type == "s") {
      auto index = numbers::parse_u64(text::trim(*value));
      if (!index || *index >= strings_.size()) return Cell();
      return Cell::of_text(strings_[static_cast<std::size_t>(*index)]);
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
    auto number = numbers::parse_finite_float(text::trim(*value));
    if (!number) return Cell::of_text(std::move(*value));
    if (is_date_style(style)) {
      Cell c = Cell::of_number(*number, CellKind::DateTimeSerial);
      c.date1904 = date1904_;
      return c;
    }
    return Cell::of_number(*number);
  }

  Result<SheetRows> read_cells(std::string_view text) const {
    SheetGrid grid;
    XmlScanner xml(text);
    std::size_t row = 0, next_row = 0, column = 0;
    for (;;) {
      auto event = xml.next();
      if (!event) return std::move(event).take_error();
      if (*event == Event::Done) break;
      if (*event != Event::Start) continue;
      if (xml.name() == "row") {
        const std::string* r = xml.attribute("r");
        auto number = r ? numbers::parse_u64(*r) : std::nullopt;
        row = number && *number > 0 ? static_cast<std::size_t>(*number - 1) : next_row;
        next_row = row + 1;
        column = 0;
      } else if (xml.name() == "c") {
        const std::string* ref = xml.attribute("r");
        if (auto at = ref ? parse_cell_reference(*ref) : std::nullopt) column = at->second;
        std::string type = xml.attribute("t") ? *xml.attribute("t") : "n";
        std::optional<std::string> style;
        if (const std::string* s = xml.attribute("s")) style = *s;
        std::optional<std::string> value, inline_text;
        auto walked = xml.walk_content(
            [&]() -> Result<bool> {
              std::optional<std::string>* target = xml.name() == "v" ? &value : xml.name() == "is" ? &inline_text : nullptr;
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

  ZipPackage zip_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> strings_;
  std::vector<bool> date_styles_;  // by cell style index
  bool date1904_ = false;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::string& path) { return XlsxWorkbook::open(path); }

}  // namespace velmora::formats
