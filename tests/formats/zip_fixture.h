/*
 * Builds workbook packages in memory as ordered lists of member names and contents, and turns such
 * lists into zip archives in one of two ways. xlsx_members produces XML parts, while xlsb_members
 * produces binary ones from records framed by xlsb_record, with le and wide encoding numbers and
 * strings. A list goes either to write_zip, where libzip creates a file, or through raw_members to
 * raw_zip, which returns the archive's bytes and can misstate a size. Relationship ids and targets
 * must agree with the workbook part and the member names, since they link the parts.
 */
#pragma once
// Writes small zip packages (workbook parts) for the workbook reader suites.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>
#include <zlib.h>

namespace velmora::testing {

using ZipMembers = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const std::string& path, const ZipMembers& members) {
  int code = 0;
  // An archive already at this path is discarded, so no members of an earlier package remain.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : members) {
    // The final 0 leaves the buffer with the caller and libzip does not copy it. The contents are
    // read only in zip_close, so members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add failed");
  }
  // libzip writes the archive here, so errors in writing the file show up only in this result.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// An xlsx package whose sheets are given as their <sheetData> inner XML. Style 1 is a
// built-in date format, style 2 a custom "hh:mm" format, style 3 plain numbers.
inline ZipMembers xlsx_members(const std::vector<std::pair<std::string, std::string>>& sheets,
                               const std::vector<std::string>& shared_strings, bool date1904 = false) {
  // Sheet names, sheet XML and shared strings are inserted without escaping, so callers must pass
  // text that is already valid XML.
  ZipMembers m;
  m.emplace_back("_rels/.rels",
                 R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  std::string workbook = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
  // Selects the 1904 date system, in which the same serial number means a later day than in the
  // default 1900 system.
  if (date1904) workbook += R"(<workbookPr date1904="1"/>)";
  workbook += "<sheets>";
  std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Sheet ids start at rId10 to stay clear of rId2 and rId3, used below for shared strings and
    // styles. The first sheet gets rId10, sheetId 1 and sheet1.xml.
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
  // Cells refer to shared strings by zero-based position, so order matters and duplicates are
  // kept.
  for (const auto& s : shared_strings) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  m.emplace_back("xl/sharedStrings.xml", sst);
  // A cell's style is a position in cellXfs: 1 leads to format 14, 2 to 164, 3 to 4 and 4 to 165.
  // The last has date letters only inside the quoted "Day", so it is still a number format. The xf
  // under cellStyleXfs must not be counted, or every position would shift by one.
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
  // Writes seven bits per byte, lowest first, with the high bit set while more follow: 131 becomes
  // 0x83 0x01. The do-while still writes one byte for 0, which the size of an empty payload needs.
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
// Copies the value's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host; T must be a plain value type such as an integer.
template <class T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// The length prefix counts UTF-16 units, not bytes: "Data" gives a 4 followed by 8 bytes of text.
// A character outside the basic plane counts as two.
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
  // The "rId1" in the sheet's record must equal the relationship id that targets sheet1.bin above.
  m.emplace_back("xl/workbook.bin", xlsb_record(131, "") + xlsb_record(153, le<std::uint32_t>(0)) +
                                        xlsb_record(156, le<std::uint32_t>(0) + le<std::uint32_t>(1) + wide(u"rId1") + wide(u"Data")) +
                                        xlsb_record(132, ""));
  std::string strings;
  // One zero byte precedes the counted text in each string record.
  for (const auto& s : shared) strings += xlsb_record(19, std::string(1, '\0') + wide(s));
  m.emplace_back("xl/sharedStrings.bin", strings);
  std::string xf_tail(12, '\0');
  // The leading count of 2 must match the number of format records that follow. The second holds
  // format id 14, the same date format the xlsx styles use at position 1.
  m.emplace_back("xl/styles.bin", xlsb_record(617, le<std::uint32_t>(2)) +
                                      xlsb_record(47, le<std::uint16_t>(0) + le<std::uint16_t>(0) + xf_tail) +
                                      xlsb_record(47, le<std::uint16_t>(0) + le<std::uint16_t>(14) + xf_tail) +
                                      xlsb_record(618, ""));
  // Stored as given, so the caller must already have framed the records with xlsb_record.
  m.emplace_back("xl/worksheets/sheet1.bin", sheet_records);
  return m;
}

// A zip archive written byte by byte, for what libzip will not write: a member may declare an
// uncompressed size other than its real one (in a zip64 field when it needs 64 bits), and
// members are stored, or deflated when `deflated` is set.
struct RawMember {
  std::string name;
  std::string content;
  // When empty, the real length of content is declared.
  std::optional<std::uint64_t> declared_size;
  bool deflated = false;
};

// Writes a local header and data for each member, then the central directory gathered along the
// way, then the end record.
inline std::string raw_zip(const std::vector<RawMember>& members) {
  // Low byte first, as zip requires; u32 and u64 build on this, so the signature 0x04034b50 comes
  // out as "PK" followed by 3 and 4.
  auto u16 = [](std::uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
  auto u32 = [&](std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  auto u64 = [&](std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32)); };
  std::string out, directory;
  for (const RawMember& m : members) {
    std::string data = m.content;
    if (m.deflated) {
      // Negative window bits give a raw deflate stream without the zlib header and trailer, which
      // is what zip members hold.
      z_stream s{};
      deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // deflateBound reserves enough room for a single deflate call with Z_FINISH to complete; the
      // unused rest is cut off afterwards.
      data.assign(deflateBound(&s, m.content.size()), '\0');
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.content.data()));
      s.avail_in = static_cast<uInt>(m.content.size());
      s.next_out = reinterpret_cast<Bytef*>(data.data());
      s.avail_out = static_cast<uInt>(data.size());
      deflate(&s, Z_FINISH);
      data.resize(s.total_out);
      deflateEnd(&s);
    }
    // The checksum covers the uncompressed content, whatever size is declared.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()),
                                                      static_cast<uInt>(m.content.size())));
    const std::uint64_t size = m.declared_size.value_or(m.content.size());
    // 0xFFFFFFFF is itself the marker for "see the zip64 field", so a size of exactly that value
    // needs the field too.
    const bool wide = size >= 0xFFFFFFFF;
    // A zip64 field carries both sizes, and both 32-bit fields then say 0xFFFFFFFF.
    const std::string extra = wide ? u16(1) + u16(16) + u64(size) + u64(data.size()) : "";
    const std::string sizes = wide ? u32(0xFFFFFFFF) + u32(0xFFFFFFFF)
                                   : u32(static_cast<std::uint32_t>(data.size())) + u32(static_cast<std::uint32_t>(size));
    // This run of fields, from the version needed to the extra length, is identical in the local
    // header and the directory entry, so both are built from it.
    const std::string common = u16(wide ? 45 : 20) + u16(0) + u16(m.deflated ? 8 : 0) + u16(0) + u16(0x21) + u32(crc) +
                               sizes + u16(static_cast<std::uint32_t>(m.name.size())) +
                               u16(static_cast<std::uint32_t>(extra.size()));
    // Taken before the member is appended, so the directory entry points at the start of its local
    // header; the first member has offset 0.
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += u32(0x04034b50) + common + m.name + extra + data;
    directory += u32(0x02014b50) + u16(45) + common + u16(0) + u16(0) + u16(0) + u32(0) + u32(offset) + m.name + extra;
  }
  const auto count = static_cast<std::uint32_t>(members.size());
  // The directory directly follows the members, so the size of out is also the directory's offset.
  return out + directory + u32(0x06054b50) + u16(0) + u16(0) + u16(count) + u16(count) +
         u32(static_cast<std::uint32_t>(directory.size())) + u32(static_cast<std::uint32_t>(out.size())) + u16(0);
}

// The members come out stored and with their true sizes; a test can then change single entries
// before calling raw_zip.
inline std::vector<RawMember> raw_members(const ZipMembers& members) {
  std::vector<RawMember> out;
  for (const auto& [name, content] : members) out.push_back(RawMember{name, content});
  return out;
}

}  // namespace velmora::testing
