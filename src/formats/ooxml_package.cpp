/*
 * Finds the parts of an Office Open XML package by following its relationships, and serves
 * worksheets by name. The search goes from the package's own relations to the workbook part, and
 * from that part's relations to the strings, styles and sheets. Targets become full part names as
 * the relations are read, so later lookups can use them directly. Sheet names and parts are two
 * lists matched by index, which add_sheet keeps in step; read_sheet looks up the index, reads the
 * bytes and leaves the decoding to parse_sheet. The date styles and day numbering must be set
 * before number_cell is used, as it decides from them.
 */
#include "formats/ooxml_package.h"

#include <algorithm>

#include "formats/xml_scanner.h"

namespace velmora::formats {

namespace {

// A part name relative to the folder of `base` ("xl/workbook.xml" + "worksheets/s1.xml").
std::string resolve_part(std::string_view base, std::string_view target) {
  // A leading slash counts from the package root, so the base is ignored: "/xl/styles.xml" gives
  // "xl/styles.xml".
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::size_t slash = base.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(base.substr(0, slash + 1));
  std::string path = folder + std::string(target);
  // Fold "../" steps.
  std::vector<std::string> parts;
  // From "xl/workbook.xml", the target "../docProps/app.xml" is split into xl, "..", docProps and
  // app.xml; the ".." removes xl, which leaves "docProps/app.xml". Empty and "." steps vanish.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to remove is ignored, so a name cannot climb above the package
      // root.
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

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The empty name gives "_rels/.rels", which
// holds the relations of the package itself.
std::string relations_part(std::string_view part) {
  std::size_t slash = part.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string name(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return folder + "_rels/" + name + ".rels";
}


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
    // An entry without an id or target is passed over. One without a type is kept, as it can still
    // be found by its id.
    if (xml.name() == "Relationship" && id && target)
      relations.push_back({*id, type ? *type : std::string(), resolve_part(part, *target)});
    return true;
  });
  if (!scanned) return std::move(scanned).take_error();
  return relations;
}

// Only the end of the type is compared, because the transitional and strict forms of the standard
// use different URI prefixes. The pointer refers into `relations` and holds only while that vector
// lives unchanged.
const Relationship* find_by_type(const std::vector<Relationship>& relations, std::string_view type_suffix) {
  for (const auto& r : relations)
    if (r.type.ends_with(type_suffix)) return &r;
  return nullptr;
}

}  // namespace

Result<SheetRows> OoxmlWorkbook::read_sheet(std::string_view name) {
  // With duplicate names the first sheet is the one read.
  auto found = std::find(names_.begin(), names_.end(), name);
  if (found == names_.end()) return make_error("no sheet named '" + std::string(name) + "'");
  const std::string& part = parts_[static_cast<std::size_t>(found - names_.begin())];
  auto bytes = zip_.read(part);
  if (!bytes) return std::move(bytes).take_error();
  if (!*bytes) return make_error("the worksheet part '" + part + "' is missing");
  return parse_sheet(**bytes, part);
}

void OoxmlWorkbook::add_sheet(std::string name, std::string part) {
  names_.push_back(std::move(name));
  parts_.push_back(std::move(part));
}

Cell OoxmlWorkbook::number_cell(double value, std::uint64_t format) const {
  // A format index past the end of the list counts as a plain number.
  if (format < date_styles_.size() && date_styles_[static_cast<std::size_t>(format)]) {
    Cell c = Cell::of_number(value, CellKind::DateTimeSerial);
    // The serial alone does not tell which day it is counted from, so the cell carries the day
    // numbering with it.
    c.date1904 = date1904_;
    return c;
  }
  return Cell::of_number(value);
}

const std::string* OoxmlParts::target_of(std::string_view id) const {
  for (const auto& r : workbook_relations)
    if (r.id == id) return &r.target;
  return nullptr;
}

Result<OoxmlParts> locate_ooxml_parts(const ZipPackage& zip, std::string_view default_workbook) {
  auto root = read_relations(zip, "");
  if (!root) return std::move(root).take_error();
  OoxmlParts parts;
  const Relationship* document = find_by_type(*root, "/officeDocument");
  parts.workbook = document ? document->target : std::string(default_workbook);
  if (!zip.has(parts.workbook))
    return make_error("not an Office Open XML workbook: '" + parts.workbook + "' is missing");
  auto relations = read_relations(zip, parts.workbook);
  if (!relations) return std::move(relations).take_error();
  parts.workbook_relations = std::move(*relations);
  // Without a slash rfind gives npos, the largest value, and adding 1 wraps it to 0.
  const std::size_t name_start = parts.workbook.rfind('/') + 1;  // 0 without a folder
  const std::string folder = parts.workbook.substr(0, name_start);
  // The parts a workbook does not name share its extension; a name may have none.
  const std::size_t dot = parts.workbook.rfind('.');
  // A dot before the name belongs to a folder and is no extension. "xl/workbook.bin" gives ".bin",
  // so the fallback below is "xl/sharedStrings.bin".
  const std::string extension = dot != std::string::npos && dot >= name_start ? parts.workbook.substr(dot) : "";
  const Relationship* strings = find_by_type(parts.workbook_relations, "/sharedStrings");
  const Relationship* styles = find_by_type(parts.workbook_relations, "/styles");
  parts.shared_strings = strings ? strings->target : folder + "sharedStrings" + extension;
  parts.styles = styles ? styles->target : folder + "styles" + extension;
  return parts;
}

}  // namespace velmora::formats
