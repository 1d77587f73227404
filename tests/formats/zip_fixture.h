#pragma once
// Writes small zip packages (workbook parts) for the workbook reader suites.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

namespace velmora::testing {

using ZipMembers = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const std::string& path, const ZipMembers& members) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add failed");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// An xlsx package whose sheets are given as their <sheetData> inner XML. Style 1 is a
// built-in date format, style 2 a custom "hh:mm" format, style 3 plain numbers.
inline ZipMembers xlsx_members(const std::vector<std::pair<std::string, std::string>>& sheets,
                               const std::vector<std::string>& shared_strings, bool date1904 = false) {
  ZipMembers m;
  m.emplace_back("_rels/.rels",
                 R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  std::string workbook = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
  if (date1904) workbook += R"(<workbookPr date1904="1"/>)";
  workbook += "<sheets>";
  std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 10);
    workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" +
            std::to_string(i + 1) + ".xml\"/>";
    m.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                   R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                       sheets[i].second + "</sheetData></worksheet>");
  }
  workbook += "</sheets></workbook>";
  rels += R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
  rels += R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
  rels += "</Relationships>";
  m.emplace_back("xl/workbook.xml", workbook);
  m.emplace_back("xl/_rels/workbook.xml.rels", rels);
  std::string sst = R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  for (const auto& s : shared_strings) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  m.emplace_back("xl/sharedStrings.xml", sst);
  m.emplace_back("xl/styles.xml",
                 R"(<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                 R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="[$-409]hh:mm;@"/><numFmt numFmtId="165" formatCode="&quot;Day&quot; 0.00"/></numFmts>)"
                 R"(<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>)"
                 R"(<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="4"/><xf numFmtId="165"/></cellXfs></styleSheet>)");
  return m;
}

// One record of a binary workbook part: type and size as variable-length integers.
inline std::string xlsb_record(std::uint32_t type, const std::string& payload) {
  std::string out;
  auto varint = [&](std::uint32_t v) {
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out.push_back(static_cast<char>(b));
    } while (v);
  };
  varint(type);
  varint(static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}
template <class T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
inline std::string wide(const std::u16string& s) {
  return le<std::uint32_t>(static_cast<std::uint32_t>(s.size())) +
         std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// An xlsb package with one sheet "Data" (records given) and the shared strings; cell
// format 1 shows dates, 0 is general.
inline ZipMembers xlsb_members(const std::string& sheet_records, const std::vector<std::u16string>& shared) {
  ZipMembers m;
  m.emplace_back("_rels/.rels",
                 R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)");
  m.emplace_back("xl/_rels/workbook.bin.rels",
                 R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/>)"
                 R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>)"
                 R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/></Relationships>)");
  m.emplace_back("xl/workbook.bin", xlsb_record(131, "") + xlsb_record(153, le<std::uint32_t>(0)) +
                                        xlsb_record(156, le<std::uint32_t>(0) + le<std::uint32_t>(1) + wide(u"rId1") + wide(u"Data")) +
                                        xlsb_record(132, ""));
  std::string strings;
  for (const auto& s : shared) strings += xlsb_record(19, std::string(1, '\0') + wide(s));
  m.emplace_back("xl/sharedStrings.bin", strings);
  std::string xf_tail(12, '\0');
  m.emplace_back("xl/styles.bin", xlsb_record(617, le<std::uint32_t>(2)) +
                                      xlsb_record(47, le<std::uint16_t>(0) + le<std::uint16_t>(0) + xf_tail) +
                                      xlsb_record(47, le<std::uint16_t>(0) + le<std::uint16_t>(14) + xf_tail) +
                                      xlsb_record(618, ""));
  m.emplace_back("xl/worksheets/sheet1.bin", sheet_records);
  return m;
}

}  // namespace velmora::testing
