/*
 * Checks that xlsx, xlsb, ods and xls workbooks come out as the same kind of typed rows. Most
 * cases build a small package in a temporary directory, or take a stored xls fixture, then pass
 * its path and a JSON-configured spec to read_all and compare the error first and the rows after
 * it. Rows are compared as "name=Type:value" text, so a change of type shows up as clearly as a
 * change of value. Serial dates and the size limit on package members are also checked directly,
 * below the level of read_all.
 */
#include "formats/workbook_reader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "file_reading_kit.h"
#include "formats/zip_package.h"
#include "support/temp_dir.h"
#include "zip_fixture.h"

namespace velmora::formats {
namespace {

using testing::read_all;
using testing::spec_from_props;
using V = std::vector<std::string>;

// Serials count days, with the time as a fraction: 49530 / 86400 is 13 h 45 min 30 s. The 1904
// system starts 1462 days later, so 43890 there is the same day as 45352 here. Serial 1 is
// 1900-01-01 but 61 is 1900-03-01, one more day than the calendar has between them, because the
// 1900 system counts a 29 February 1900 that never was. A plain day offset would therefore be
// wrong on one side of that gap.
TEST(WorkbookSerials, CalendarTextOfSerials) {
  struct Case {
    double serial;
    bool date1904;
    const char* text;
    bool midnight;
  };
  for (const Case& c : {
           Case{45352, false, "2024-03-01", true},
           Case{45352 + 49530.0 / 86400, false, "2024-03-01 13:45:30", false},
           Case{45352 + 49530.5 / 86400, false, "2024-03-01 13:45:30.500", false},
           Case{43890, true, "2024-03-01", true},
           Case{1, false, "1900-01-01", true},
           Case{61, false, "1900-03-01", true},
           Case{0.25, false, "1899-12-31 06:00:00", false},
       }) {
    auto dt = serial_to_date_time(c.serial, c.date1904);
    ASSERT_TRUE(dt) << c.serial;
    EXPECT_EQ(dt->text, c.text);
    // midnight is what lets a caller tell a pure date from a date with a time; the workbook cases
    // below show the first as Date and the second as DateTime.
    EXPECT_EQ(dt->midnight, c.midnight) << c.text;
  }
  // A serial out of range gives an empty result rather than a clamped date, so callers must test
  // it before using text.
  EXPECT_FALSE(serial_to_date_time(-1));
  EXPECT_FALSE(serial_to_date_time(1e12));
}

// Gives each case its own temporary directory, so file names may repeat between cases.
class WorkbookReading : public ::testing::Test {
 protected:
  // Each sheet is a name and the XML of its rows. Cells with t="s" hold an index into strings, so
  // the order of that list matters: <v>0</v> is its first entry.
  std::string xlsx(const std::string& name, const std::vector<std::pair<std::string, std::string>>& sheets,
                   const V& strings = {}) {
    std::string path = dir_.str() + "/" + name;
    testing::write_zip(path, testing::xlsx_members(sheets, strings));
    return path;
  }
  test::TempDir dir_;
};

// Header on row 3 (the first used row), data from row 4, an empty row 6, a row holding only
// an error on row 8.
const char* kTypedSheet =
    R"(<row r="3"><c r="B3" t="s"><v>0</v></c><c r="C3" t="inlineStr"><is><t>when</t></is></c><c r="D3" t="s"><v>0</v></c><c r="E3"><v>3</v></c></row>)"
    R"(<row r="4"><c r="B4"><v>42</v></c><c r="C4" s="1"><v>45352</v></c><c r="D4" t="b"><v>1</v></c><c r="E4" t="s"><v>1</v></c></row>)"
    R"(<row r="5"><c r="B5" s="3"><v>42.5</v></c><c r="C5" s="1"><v>45352.573263888889</v></c><c r="D5" t="str"><v>f&amp;x</v></c></row>)"
    R"(<row r="6"></row>)"
    R"(<row r="7"><c r="B7"><v>9007199254740992</v></c><c r="C7" s="2"><v>45352.573269675926</v></c><c r="E7" s="4"><v>1.5</v></c></row>)"
    R"(<row r="8"><c r="D8" t="e"><v>#DIV/0!</v></c></row>)";

// Column A is unused, so columns start at B. The second "id" in the header becomes id_2 and the
// numeric header cell 3 becomes the name "3". Row 6 has no cells and gives no row, while row 8
// holds an error cell and so gives a row of nulls. A whole number such as 42 is an Int, but
// 9007199254740992 (2 to the 53rd), where doubles stop telling neighbouring integers apart, stays
// a Float.
TEST_F(WorkbookReading, XlsxCellsHeaderAndEmptyRows) {
  std::string path = xlsx("typed.xlsx", {{"Data", kTypedSheet}, {"Other", ""}}, {"id", "caf\u00e9"});
  auto out = read_all(path, spec_from_props("{}", "xlsx"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(),
            (V{"id=Int:42 | when=Date:2024-03-01 | id_2=Bool:true | 3=String:caf\u00e9",
               "id=Float:42.5 | when=DateTime:2024-03-01 13:45:30 | id_2=String:f&x | 3=Null:",
               "id=Float:9007199254740992 | when=DateTime:2024-03-01 13:45:30.500 | id_2=Null: | 3=Float:1.5",
               "id=Null: | when=Null: | id_2=Null: | 3=Null:"}));
  EXPECT_EQ(out.warnings, V{"columns with the same name in the header, renamed: id \u2192 id_2"});

  // startRow counts from the first used row, not from the top of the sheet: 2 means sheet row 4,
  // as row 3 is the first used one. With no header the names are made from zero-based column
  // numbers. The last argument stops the read after one row.
  auto no_header = read_all(path, spec_from_props(R"({"hasHeader":false,"startRow":2})", "excel"), 1);
  EXPECT_EQ(no_header.shown(), V{"col_0=Int:42 | col_1=Date:2024-03-01 | col_2=Bool:true | col_3=String:caf\u00e9"});
}

TEST_F(WorkbookReading, SheetSelectionAndFaults) {
  std::string path = xlsx("two.xlsx", {{"Data", kTypedSheet}, {"Other", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}},
                          {"id", "x"});
  // The configured sheet name is trimmed before the lookup, so " Other " finds "Other".
  auto other = read_all(path, spec_from_props(R"({"sheetName":" Other ","hasHeader":false})", "xlsx"));
  EXPECT_EQ(other.shown(), V{"col_0=Int:1"});
  auto missing = read_all(path, spec_from_props(R"({"sheetName":"Nope"})", "xlsx"));
  EXPECT_EQ(missing.error, "sheet 'Nope' not found. Available: Data, Other");

  std::string upper = xlsx("report.XLSX", {{"S", R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2"><v>7</v></c></row>)"}},
                           {"n"});
  EXPECT_EQ(read_all(upper, spec_from_props("{}", "xlsx")).shown(), V{"n=Int:7"});

  // With kind "excel" and an extension that says nothing, the format has to be found from the
  // content, and plain text matches none. The fake.xlsx case below compares just the start of the
  // message, leaving its reason free to change.
  std::string junk = dir_.write("junk.dat", "not a workbook");
  EXPECT_EQ(read_all(junk, spec_from_props("{}", "excel")).error,
            "cannot open Excel file '" + junk + "': Cannot detect file format");
  std::string fake = dir_.write("fake.xlsx", "not a zip");
  EXPECT_TRUE(read_all(fake, spec_from_props("{}", "xlsx")).error.starts_with("cannot open Excel file '" + fake + "': "));

  // 4000000000 still fits in 32 unsigned bits, so the number parses and it is the worksheet limit
  // that must refuse it. Reading it as a signed 32-bit value would turn it negative.
  std::string far = xlsx("far.xlsx", {{"S", R"(<row r="4000000000"><c r="A4000000000"><v>1</v></c></row>)"}});
  EXPECT_EQ(read_all(far, spec_from_props("{}", "xlsx")).error,
            "cannot read the first sheet: a cell lies beyond the worksheet limits (1048576 rows, 16384 columns)");

  std::string empty = dir_.str() + "/empty.xlsx";
  testing::write_zip(empty, testing::xlsx_members({}, {}));
  EXPECT_EQ(read_all(empty, spec_from_props("{}", "xlsx")).error, "'" + empty + "' contains no sheets");
}

// A declared type converts without losing anything: 3.5 as an integer becomes Null instead of
// being rounded, while 3 becomes Int. An empty type leaves the cell's own type alone, so the flags
// stay Bool.
TEST_F(WorkbookReading, DeclaredFieldsOnTypedCells) {
  std::string path = xlsx("f.xlsx", {{"S", R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                                           R"(<row r="2"><c r="A2"><v>3.5</v></c><c r="B2" t="b"><v>1</v></c></row>)"
                                           R"(<row r="3"><c r="A3"><v>3</v></c><c r="B3" t="b"><v>0</v></c></row>)"}},
                          {"n", "flag"});
  auto out = read_all(path, spec_from_props(R"({"fields":[{"name":"n","type":"integer"},{"name":"flag","type":""}]})", "xlsx"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"n=Null: | flag=Bool:true", "n=Int:3 | flag=Bool:false"}));
}

// Values come from the office: attributes, not from the displayed paragraphs: the date is
// 2024-03-01T13:45:30 although the cell shows 01/03/24. Text cells join their paragraphs with a
// newline, and text:s stands for one space or for text:c of them, hence "t  wo". The filled row
// repeated twice gives two rows, but the 1000 empty ones give none, and the blank rows on top do
// not count as the header.
TEST_F(WorkbookReading, OpenDocumentTables) {
  std::string content =
      R"(<?xml version="1.0"?><office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="First"><table:table-column table:number-columns-repeated="4"/>)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>name</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>when</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>took</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>ok</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="string"><text:p>a &amp;<text:s/>b</text:p><text:p>t<text:s text:c="2"/>w<text:span>o</text:span></text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="date" office:date-value="2024-03-01T13:45:30"><text:p>01/03/24</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="time" office:time-value="PT01H30M00S"><text:p>01:30</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>)"
      R"(<table:table-cell table:number-columns-repeated="1020"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="float" office:value="42"><text:p>42</text:p></table:table-cell>)"
      R"(<table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="percentage" office:value="0.25"/></table:table-row>)"
      R"(</table:table><table:table table:name="Second"/></office:spreadsheet></office:body></office:document-content>)";
  std::string path = dir_.str() + "/book.ods";
  testing::write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
  auto out = read_all(path, spec_from_props("{}", "ods"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(),
            (V{"name=String:a & b\nt  wo | when=DateTime:2024-03-01T13:45:30 | took=String:PT01H30M00S | ok=Bool:true",
               "name=String:a & b\nt  wo | when=DateTime:2024-03-01T13:45:30 | took=String:PT01H30M00S | ok=Bool:true",
               "name=Int:42 | when=Null: | took=Null: | ok=Float:0.25"}));
  // The list of available names includes Second, although that table holds no rows.
  auto missing = read_all(path, spec_from_props(R"({"sheetName":"Third"})", "ods"));
  EXPECT_EQ(missing.error, "sheet 'Third' not found. Available: First, Second");
}

TEST_F(WorkbookReading, BinaryOfficeWorkbooks) {
  using testing::le;
  using testing::xlsb_record;
  // A cell record starts with its column and style as 32-bit little-endian numbers, followed by a
  // value whose layout depends on the record type. The row is not in it: a cell belongs to the
  // last row record before it, so the order of the pieces in records matters.
  auto cell = [](std::uint32_t type, std::uint32_t column, std::uint32_t style, const std::string& value) {
    return xlsb_record(type, le<std::uint32_t>(column) + le<std::uint32_t>(style) + value);
  };
  auto row = [](std::uint32_t r) { return xlsb_record(0, le<std::uint32_t>(r) + std::string(13, '\0')); };
  // Type 2 cells pack a number into 32 bits: the low two bits are flags and the rest is the value.
  // Flag 2 marks an integer and flag 1 a division by 100, so (7 << 2) | 2 reads as 7 and (-1234 <<
  // 2) | 3 as -12.34. Type 7 holds an index into the shared strings, type 6 its own text. The
  // packed 45352 becomes a date through its style 1, and the error cell of type 3 becomes Null.
  std::string records = row(0) + cell(7, 0, 0, le<std::uint32_t>(0)) + cell(7, 1, 0, le<std::uint32_t>(1)) +
                        cell(6, 2, 0, testing::wide(u"when")) + row(1) + cell(2, 0, 0, le<std::uint32_t>((7u << 2) | 2)) +
                        cell(5, 1, 0, le<double>(2.5)) + cell(2, 2, 1, le<std::uint32_t>((45352u << 2) | 2)) + row(2) +
                        cell(2, 0, 0, le<std::uint32_t>((static_cast<std::uint32_t>(-1234) << 2) | 3)) +
                        cell(4, 1, 0, std::string(1, '\1')) + cell(3, 2, 0, std::string(1, '\x07'));
  std::string path = dir_.str() + "/typed.xlsb";
  testing::write_zip(path, testing::xlsb_members(records, {u"id", u"caf\u00e9"}));
  auto out = read_all(path, spec_from_props("{}", "xlsb"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"id=Int:7 | caf\u00e9=Float:2.5 | when=Date:2024-03-01",
                            "id=Float:-12.34 | caf\u00e9=Bool:true | when=Null:"}));
  // Without a known extension the binary package is not taken for an XML one.
  std::string renamed = dir_.str() + "/typed.data";
  std::filesystem::copy_file(path, renamed);
  EXPECT_EQ(read_all(renamed, spec_from_props("{}", "excel")).rows.size(), 2u);
}

TEST_F(WorkbookReading, LegacyBinaryWorkbooks) {
  const std::string path = std::string(VELMORA_FIXTURES_DIR) + "/files/typed.xls";
  auto out = read_all(path, spec_from_props("{}", "xls"));
  ASSERT_EQ(out.error, "");
  // The same column may give Int in one row and Float in the next: types are decided cell by cell.
  // A date at noon stays a DateTime, since just midnight is shown as a Date.
  EXPECT_EQ(out.shown(), (V{"name=String:caf\u00e9 | n=Int:7 | when=Date:2024-03-01",
                            "name=String:y | n=Float:2.5 | when=DateTime:2024-03-01 12:00:00"}));
  // Without a known extension the kinds are tried in order; legacy binary comes first.
  std::string copy = dir_.str() + "/typed.bin";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(read_all(copy, spec_from_props("{}", "excel")).rows.size(), 2u);

  std::string fake = dir_.write("fake.xls", "plain text");
  EXPECT_TRUE(read_all(fake, spec_from_props("{}", "xls")).error.starts_with("cannot open Excel file '" + fake + "': "));
}

// Booleans, error values, cached formula results and date-times with fractions of a second,
// which the records hold and freexl alone does not hand out.
TEST_F(WorkbookReading, LegacyBinaryCellKinds) {
  const std::string path = std::string(VELMORA_FIXTURES_DIR) + "/files/typed.xls";
  // small.xls holds the same sheet in a stream small enough for the compound file's mini stream.
  for (const std::string& file : {path, std::string(VELMORA_FIXTURES_DIR) + "/files/small.xls"}) {
    auto out = read_all(file, spec_from_props(R"({"sheetName":"Cells"})", "xls"));
    ASSERT_EQ(out.error, "") << file;
    // The expected rows keep three things apart: an error cell is Null, a formula whose cached
    // result is empty text is an empty String, and a time without a day falls on 1899-12-31, the
    // day of serial 0. Columns are not of one type either: "at" holds a DateTime, a Bool and an
    // Int.
    EXPECT_EQ(out.shown(),
              (V{"flag=Bool:true | err=Null: | calc=Float:42.5 | when=DateTime:2024-03-01 13:45:30.500 | at=DateTime:2024-03-01 06:00:00",
               "flag=Bool:false | err=Null: | calc=String:total | when=DateTime:1899-12-31 12:00:00.250 | at=Bool:true",
               "flag=Null: | err=Null: | calc=Null: | when=Null: | at=Null:",
               "flag=Null: | err=Null: | calc=String:long text | when=Date:2024-03-01 | at=Int:7",
               "flag=Null: | err=Null: | calc=String: | when=DateTime:2024-03-01 13:45:30.250 | at=Null:"}))
        << file;
  }

  // Damaged copies read or fail with the reader's error, never past the end of the file.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each round starts again from the intact bytes and changes just one of them, so damage does not
  // pile up. XOR with a nonzero mask is sure to alter the byte. The step of 7 keeps the number of
  // reads down while still reaching places throughout the file.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xA5);
    std::string copy = dir_.write("damaged.xls", damaged);
    auto read = read_all(copy, spec_from_props(R"({"sheetName":"Cells"})", "xls"));
    // Three failures are acceptable, depending on where the byte lies: the file does not open, the
    // sheet does not read, or the sheet name itself was hit and "Cells" is no longer found. A read
    // without an error is fine too, even if a value differs.
    EXPECT_TRUE(read.error.empty() || read.error.starts_with("cannot open Excel file '" + copy + "': ") ||
                read.error.starts_with("cannot read sheet 'Cells': ") || read.error.starts_with("sheet 'Cells' not found."))
        << at << ": " << read.error;
  }
}

// Repeated and far-apart cells stay compact until the rows are built; a sheet holding more
// cells than the bound fails with a clear error instead of filling memory.
TEST_F(WorkbookReading, UsedAreaIsBounded) {
  // The bound is 2 to the 24th cells. The table below repeats one filled cell over 1048576 rows
  // and 16384 columns, which is 2 to the 34th, from a few hundred bytes of XML, so the count has
  // to be taken before anything is expanded.
  const std::string too_many = "the sheet holds more than the 16777216 cells a sheet is read up to";
  std::string content =
      R"(<?xml version="1.0"?><office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="Bomb"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/>)"
      R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
  std::string ods = dir_.str() + "/bomb.ods";
  testing::write_zip(ods, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
  EXPECT_EQ(read_all(ods, spec_from_props("{}", "ods")).error, "cannot read the first sheet: " + too_many);

  // Far apart but within the bound: every column of the used area is there.
  std::string wide = xlsx("wide.xlsx", {{"S", R"(<row r="2"><c r="A2"><v>1</v></c></row>)"
                                                R"(<row r="5"><c r="C5" t="b"><v>1</v></c><c r="XFD5"><v>2</v></c></row>)"}});
  auto out = read_all(wide, spec_from_props(R"({"hasHeader":false})", "xlsx"));
  ASSERT_EQ(out.error, "");
  // XFD is column 16384, the last one, so the used area spans the full width. Rows 3 and 4 have no
  // cells and are left out: two rows come back, not four.
  ASSERT_EQ(out.rows.size(), 2u);
  for (const auto& row : out.rows) EXPECT_EQ(row.size(), 16384u);
  EXPECT_EQ(testing::show_value(out.rows[0].values[0]), "Int:1");
  EXPECT_EQ(testing::show_value(out.rows[1].values[2]), "Bool:true");
  EXPECT_EQ(testing::show_value(out.rows[1].values[16383]), "Int:2");
  EXPECT_EQ(testing::show_value(out.rows[1].values[1]), "Null:");
}

// A sheet is read by the cells it holds: two cells at opposite corners of the worksheet (a
// file of a few kilobytes) give the two rows that hold them, each as wide as the used area,
// whatever dimension the sheet declares and however the empty rows and cells are written.
TEST_F(WorkbookReading, SparseSheetsAreReadByTheirCells) {
  auto xlsx_members = testing::xlsx_members({{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
                                                   R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)"}},
                                            {});
  // Replacing zero characters inserts the dimension just before sheetData. If that text were
  // missing from the part, find would give npos and replace would throw, so the case cannot
  // quietly run without the dimension.
  for (auto& [name, part] : xlsx_members)
    if (name == "xl/worksheets/sheet1.xml")
      part.replace(part.find("<sheetData>"), 0, R"(<dimension ref="A1:XFD1048576"/>)");
  testing::write_zip(dir_.str() + "/corners.xlsx", xlsx_members);

  using testing::le;
  using testing::xlsb_record;
  auto row = [](std::uint32_t r) { return xlsb_record(0, le<std::uint32_t>(r) + std::string(13, '\0')); };
  auto number = [](std::uint32_t column, std::uint32_t value) {
    return xlsb_record(2, le<std::uint32_t>(column) + le<std::uint32_t>(0) + le<std::uint32_t>((value << 2) | 2));
  };
  // Rows and columns are zero-based in these records: 1048575 and 16383 are the same corner as
  // XFD1048576 in the xlsx version.
  testing::write_zip(dir_.str() + "/corners.xlsb",
                     testing::xlsb_members(row(0) + number(0, 1) + row(1048575) + number(16383, 2), {}));

  const std::string ods_content =
      R"(<?xml version="1.0"?><office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="S"><table:table-column table:number-columns-repeated="16384"/>)"
      R"(<table:table-row><table:table-cell office:value-type="float" office:value="1"/>)"
      R"(<table:table-cell table:number-columns-repeated="16383"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048574"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
      R"(<table:table-row><table:table-cell table:number-columns-repeated="16383"/>)"
      R"(<table:table-cell office:value-type="float" office:value="2"/></table:table-row>)"
      R"(</table:table></office:spreadsheet></office:body></office:document-content>)";
  testing::write_zip(dir_.str() + "/corners.ods",
                     {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods_content}});

  // The three files describe the same two corner cells, so one set of expectations serves for
  // them. Size checks are ASSERT because the lines after them index column 16383, which would run
  // past the end of a narrower row.
  for (const char* kind : {"xlsx", "xlsb", "ods"}) {
    SCOPED_TRACE(kind);
    auto out = read_all(dir_.str() + "/corners." + kind, spec_from_props(R"({"hasHeader":false})", kind));
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.rows.size(), 2u);
    for (const auto& r : out.rows) ASSERT_EQ(r.size(), 16384u);
    EXPECT_EQ(out.rows[0].names()[16383], "col_16383");
    EXPECT_EQ(testing::show_value(out.rows[0].values[0]), "Int:1");
    EXPECT_EQ(testing::show_value(out.rows[0].values[16383]), "Null:");
    EXPECT_EQ(testing::show_value(out.rows[1].values[0]), "Null:");
    EXPECT_EQ(testing::show_value(out.rows[1].values[16383]), "Int:2");
  }

  // A million wide rows of one repeated cell are within the bound: they are built one at a
  // time as they are delivered, so taking the first two costs two rows.
  const std::string tall =
      R"(<?xml version="1.0"?><office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="S"><table:table-row><table:table-cell table:number-columns-repeated="16383"/>)"
      R"(<table:table-cell office:value-type="string"><text:p>far</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048575"><table:table-cell office:value-type="float" office:value="7"/></table:table-row>)"
      R"(</table:table></office:spreadsheet></office:body></office:document-content>)";
  testing::write_zip(dir_.str() + "/tall.ods",
                     {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", tall}});
  // The bound counts cells held, not the area they span: 1 + 1048575 filled cells are a sixteenth
  // of it, though the full-width rows would come to 2 to the 34th values. The limit of 2 is what
  // keeps this read small.
  auto first = read_all(dir_.str() + "/tall.ods", spec_from_props(R"({"hasHeader":false})", "ods"), 2);
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(testing::show_value(first.rows[0].values[16383]), "String:far");
  EXPECT_EQ(testing::show_value(first.rows[1].values[0]), "Int:7");
  EXPECT_EQ(first.rows[1].size(), 16384u);
}

// Cells written out of order land where they belong; of two at one position the later wins.
TEST_F(WorkbookReading, CellsOutOfOrder) {
  // Row 2 is written twice and its parts are merged: B2 is first 1, then 4 from the later element,
  // while A2 keeps its 2. Row 1 comes out first although it stands between them.
  std::string path = xlsx("order.xlsx", {{"S", R"(<row r="2"><c r="B2"><v>1</v></c><c r="A2"><v>2</v></c></row>)"
                                                R"(<row r="1"><c r="A1"><v>3</v></c></row>)"
                                                R"(<row r="2"><c r="B2"><v>4</v></c></row>)"}});
  auto out = read_all(path, spec_from_props(R"({"hasHeader":false})", "xlsx"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"col_0=Int:3 | col_1=Null:", "col_0=Int:2 | col_1=Int:4"}));
}

// Part sizes come from the file: a declared size never reserves memory, and no member is
// held past the limit.
TEST_F(WorkbookReading, PackageMemberSizesAreBounded) {
  // The package is built from raw members because the size in its headers has to differ from the
  // real one. The sheet is tiny, yet the message says it is over 1073741824 bytes: the declared
  // size alone is enough to refuse it.
  auto members = testing::raw_members(testing::xlsx_members({{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}}, {}));
  for (auto& m : members)
    if (m.name == "xl/worksheets/sheet1.xml") m.declared_size = std::uint64_t{1} << 62;
  std::string path = dir_.write("declared.xlsx", testing::raw_zip(members));
  EXPECT_EQ(read_all(path, spec_from_props("{}", "xlsx")).error,
            "cannot read the first sheet: xl/worksheets/sheet1.xml: more than 1073741824 bytes once decompressed");

  // A member that inflates past the limit, whether it says so or hides it.
  const std::string zeros(3u << 20, '0');
  // 3 MiB of data meet a limit of 1 MiB, once with the true size declared and once with a claim of
  // 100 bytes. The second passes a check of the declared size, so the limit must also hold while
  // the data is being inflated. Opening succeeds both times; the error comes from read.
  for (bool honest : {true, false}) {
    std::string bomb = dir_.write("bomb.zip", testing::raw_zip({testing::RawMember{
                                                  "big.xml", zeros, honest ? std::nullopt : std::optional<std::uint64_t>(100), true}}));
    auto zip = ZipPackage::open(bomb, 1u << 20);
    ASSERT_TRUE(zip.ok()) << zip.error();
    auto read = zip->read("big.xml");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "big.xml: more than 1048576 bytes once decompressed") << honest;
  }
}

// A workbook part named without an extension is still a workbook part.
TEST_F(WorkbookReading, PartNamesWithoutExtension) {
  auto members = testing::xlsx_members({{"S", R"(<row r="1"><c r="A1"><v>5</v></c></row>)"}}, {});
  // Three places have to change together: the target in the package relationships, the part
  // itself, and its own relationships part, which is named after it with .rels added. With one of
  // them left out the sheets could not be reached from the root. The 15 is the length of
  // "xl/workbook.xml".
  for (auto& [name, content] : members) {
    if (name == "_rels/.rels") {
      auto at = content.find("xl/workbook.xml");
      content.replace(at, 15, "xl/workbook");
    } else if (name == "xl/workbook.xml") {
      name = "xl/workbook";
    } else if (name == "xl/_rels/workbook.xml.rels") {
      name = "xl/_rels/workbook.rels";
    }
  }
  std::string path = dir_.str() + "/noext.xlsx";
  testing::write_zip(path, members);
  auto out = read_all(path, spec_from_props(R"({"hasHeader":false})", "xlsx"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), V{"col_0=Int:5"});
}

}  // namespace
}  // namespace velmora::formats
