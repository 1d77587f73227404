// The bytes of every sink_ftp payload format, the compressors, and the names derived from the
// settings.
#include "nodes/sink_ftp/sink_ftp_payload.h"

#include <gtest/gtest.h>

#include <regex>

#include <zip.h>
#include <zlib.h>

#include "formats/workbook_reader.h"
#include "plan/decimal.h"
#include "plan/value.h"
#include "support/temp_dir.h"

namespace velmora::nodes::sink_ftp {
namespace {

// Hands small in-memory row sets to the payload functions and compares the results with literal
// bytes, so separators, quoting and key order are all pinned. Rows are built in deliberately
// unsorted field order, which shows that the writers do the sorting. Compressed payloads and
// workbooks are opened again with zlib, libzip and the workbook reader, and their contents
// compared with what went in. Name building is checked separately, with literal paths except where
// the clock supplies part of the name.
plan::Row row_of(std::vector<std::pair<std::string, plan::Value>> fields) {
  plan::Row row = plan::new_empty_row();
  for (auto& [name, value] : fields) plan::put_row_field(row, name, std::move(value));
  return row;
}

// The values of a row joined by "|".
std::string describe(const plan::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    // The separator goes before each value but the first, so empty cells keep their place:
    // "text||" still shows three cells.
    if (i) out += '|';
    out += plan::value_to_text(row.values[i]);
  }
  return out;
}

std::vector<plan::Row> sample_rows() {
  // The rows differ on purpose: the first sets b before a, the second lacks a, and the third has a
  // null b and an extra c. CSV keeps just the first row's columns, sorted as a,b, so c disappears
  // and both missing and null become empty cells. JSON leaves a missing field out, writes null as
  // null and keeps c.
  return {row_of({{"b", plan::Value::string("x,\"y\"")}, {"a", plan::Value::integer(1)}}),
          row_of({{"b", plan::Value::string("line\nbreak")}}),
          row_of({{"a", plan::Value::floating(2.5)}, {"b", plan::Value::null()}, {"c", plan::Value::string("dropped")}})};
}

RecordWriterOptions options(std::string format) {
  // Settings not changed here keep their defaults, so the plain csv case also pins the comma, the
  // header line and the "\n" ending.
  RecordWriterOptions o;
  o.format = std::move(format);
  return o;
}

TEST(SinkFtpPayload, TextFormatsByteForByte) {
  const auto rows = sample_rows();
  struct Case {
    RecordWriterOptions o;
    std::string bytes;
  } cases[] = {
      {options("csv"), "a,b\n1,\"x,\"\"y\"\"\"\n,\"line\nbreak\"\n2.5,\n"},
      {[] {
         auto o = options("tsv");
         o.delimiter = U'\t';
         o.write_header = false;
         // The line ending applies between records; the line break inside the quoted field must
         // stay a bare "\n".
         o.line_ending = "\r\n";
         return o;
       }(),
       "1\t\"x,\"\"y\"\"\"\r\n\t\"line\nbreak\"\r\n2.5\t\r\n"},
      {options("json"), "[\n{\"a\":1,\"b\":\"x,\\\"y\\\"\"},\n{\"b\":\"line\\nbreak\"},\n{\"a\":2.5,\"b\":null,\"c\":\"dropped\"}\n]\n"},
      {[] {
         auto o = options("json");
         o.pretty_json = true;
         // CRLF is used around the brackets and between the records, while the line breaks inside
         // an indented object remain "\n".
         o.line_ending = "\r\n";
         return o;
       }(),
       "[\r\n{\n  \"a\": 1,\n  \"b\": \"x,\\\"y\\\"\"\n},\r\n{\n  \"b\": \"line\\nbreak\"\n},\r\n{\n  \"a\": 2.5,\n  \"b\": null,\n  "
       "\"c\": \"dropped\"\n}\r\n]\r\n"},
      {[] {
         auto o = options("json");
         // This turns the json format into one object per line, without brackets or separating
         // commas.
         o.json_lines = true;
         return o;
       }(),
       "{\"a\":1,\"b\":\"x,\\\"y\\\"\"}\n{\"b\":\"line\\nbreak\"}\n{\"a\":2.5,\"b\":null,\"c\":\"dropped\"}\n"},
  };
  for (const Case& c : cases) {
    auto text = write_remote_records(rows, c.o);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.bytes) << c.o.format;
  }
  // With no rows, JSON and XML still produce a well-formed empty document. CSV produces nothing,
  // not even a header, because there is no row to take column names from.
  EXPECT_EQ(*write_remote_records({}, options("json")), "[\n]\n");
  EXPECT_EQ(*write_remote_records({}, options("jsonl")), "");
  EXPECT_EQ(*write_remote_records({}, options("csv")), "");
  EXPECT_EQ(*write_remote_records({}, options("xml")), "<records>\n</records>\n");
}

TEST(SinkFtpPayload, XmlSortsNamesBeforeMakingThemValid) {
  std::vector<plan::Row> rows{row_of({{"zeta", plan::Value::string("<z>")},
                                      {"1st name", plan::Value::string("a&b")},
                                      {"a&b", plan::Value::null()}})};
  // The element order is that of the raw names: "1st name", "a&b", "zeta". Then the space and the
  // ampersand are dropped and the leading digit gets an underscore, giving _1stname, ab and zeta.
  // A null becomes an empty element.
  EXPECT_EQ(*write_remote_records(rows, options("xml")),
            "<records>\n  <record><_1stname>a&amp;b</_1stname><ab></ab><zeta>&lt;z&gt;</zeta></record>\n</records>\n");
  // The byte 0xFF cannot occur in UTF-8, so the writer must return an error instead of passing it
  // through.
  std::vector<plan::Row> bad{row_of({{"x", plan::Value::string("\xFF")}})};
  auto refused = write_remote_records(bad, options("csv"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("non-UTF-8 content: ")) << refused.error();
}

TEST(SinkFtpPayload, RawFieldTextAndBase64) {
  std::vector<plan::Row> rows{row_of({{"content", plan::Value::string("é")}}), row_of({{"other", plan::Value::integer(1)}})};
  RecordWriterOptions o = options("csv");
  // Text mode ends each row with a newline, even a row without the field: two bytes for é, a
  // newline, then an empty value and its newline.
  EXPECT_EQ(*build_raw_payload(rows, o), "\xC3\xA9\n\n");
  o.raw_base64 = true;
  // Whitespace inside the base64 is ignored: aGVs gives "hel" and bG8= gives "lo". Decoded bytes
  // are joined without newlines, and the row lacking the field adds nothing.
  rows[0] = row_of({{"content", plan::Value::string("aGVs\n bG8=")}});
  EXPECT_EQ(*build_raw_payload(rows, o), "hello");
  // One undecodable row fails the whole payload, although the first row still decodes.
  rows.push_back(row_of({{"content", plan::Value::string("***")}}));
  auto refused = build_raw_payload(rows, o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("field 'content' is not valid base64: ")) << refused.error();
}

TEST(SinkFtpPayload, GzipHeaderIsFixedAndZipHoldsOneEntry) {
  const std::string data(100000, 'q');
  auto gz = gzip_payload(data);
  ASSERT_TRUE(gz);
  // Magic, deflate, no flags, time 0, extra flags 0 (level 6), system 255.
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // The buffer has exactly the original size, so a single inflate call can finish the stream.
  std::string back(data.size(), '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(gz->data());
  z.avail_in = static_cast<uInt>(gz->size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  // Z_STREAM_END means the trailer was reached and its checksum and length matched.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(back, data);

  auto zipped = zip_payload(data, "export.csv");
  ASSERT_TRUE(zipped);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer owned by zipped, which must therefore outlive the archive.
  zip_source_t* src = zip_source_buffer_create(zipped->data(), zipped->size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 1);
  EXPECT_STREQ(zip_get_name(archive, 0, 0), "export.csv");
  zip_stat_t st;
  zip_stat_index(archive, 0, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // The size comes from the entry's own record, so the final comparison also catches a wrong
  // length.
  std::string entry(st.size, '\0');
  zip_file_t* f = zip_fopen_index(archive, 0, 0);
  EXPECT_EQ(zip_fread(f, entry.data(), entry.size()), static_cast<zip_int64_t>(data.size()));
  zip_fclose(f);
  zip_close(archive);
  EXPECT_EQ(entry, data);
}

TEST(SinkFtpPayload, NamesFromTheSettings) {
  // A trailing slash is not doubled, an empty directory means the root, and an empty file name
  // leaves the directory setting as the complete path.
  EXPECT_EQ(build_target_path("/in/", "x.csv", "r"), "/in/x.csv");
  EXPECT_EQ(build_target_path("", "x.csv", "r"), "/x.csv");
  EXPECT_EQ(build_target_path("/a/b.csv", "", "r"), "/a/b.csv");
  // The clock fills three of the placeholders, so the shape is matched instead of a fixed value;
  // the run id is literal.
  EXPECT_TRUE(std::regex_match(build_target_path("/o", "e_{date}_{datetime}_{timestamp}_{run_id}.csv", "run-7"),
                               std::regex(R"(/o/e_\d{4}-\d\d-\d\d_\d{8}_\d{6}_\d{10,}_run-7\.csv)")));
  EXPECT_EQ(with_compression_suffix("/o/e.csv", "gzip"), "/o/e.csv.gz");
  // A suffix already present is not added again.
  EXPECT_EQ(with_compression_suffix("/o/e.csv.gz", "gzip"), "/o/e.csv.gz");
  EXPECT_EQ(with_compression_suffix("data.zip", "zip"), "data.zip");
  EXPECT_EQ(with_compression_suffix("data", "none"), "data");
  // The number goes before the first dot of the file name, keeping .csv.gz together. A leading dot
  // does not start an extension, so .env gets its number at the end.
  EXPECT_EQ(numbered_file_name("out/data.csv.gz", 3), "out/data_3.csv.gz");
  EXPECT_EQ(numbered_file_name("out/.env", 2), "out/.env_2");
  EXPECT_EQ(numbered_file_name("README", 1), "README_1");
  EXPECT_EQ(path_file_name("/a/b/c.csv"), "c.csv");
  EXPECT_EQ(path_file_name("c.csv"), "c.csv");
}

// The workbook read back by the runner's own reader: header row, typed cells, sorted columns.
TEST(SinkFtpPayload, ExcelWorkbookReadsBack) {
  std::vector<plan::Row> rows{row_of({{"b", plan::Value::boolean(true)},
                                      {"a", plan::Value::decimal(*plan::Decimal::parse("1.50"))},
                                      {"j", plan::Value::json(json::Json{{"k", 1}})}}),
                              row_of({{"a", plan::Value::string("text")}, {"b", plan::Value::null()}})};
  velmora::test::TempDir dir;
  for (bool header : {true, false}) {
    SCOPED_TRACE(header);
    auto book = build_xlsx_payload(rows, header);
    ASSERT_TRUE(book) << book.error();
    const std::string path = dir.write("b.xlsx", *book);
    formats::FileFormatSpec spec;
    spec.format = "xlsx";
    // The reader is told there is no header in both rounds, so a written header comes back as an
    // ordinary first row that can be compared.
    spec.has_header = false;
    std::uint64_t remaining = 100;
    std::vector<std::string> read, warnings;
    auto done = formats::read_workbook_rows(
        path, spec, remaining,
        [&](plan::Row row) {
          read.push_back(describe(row));
          return true;
        },
        warnings);
    ASSERT_TRUE(done) << done.error();
    // The decimal 1.50 returns as 1.5 and the JSON value as compact text. In the second row the
    // null b and the missing j both read back as empty.
    std::vector<std::string> expected{"1.5|true|{\"k\":1}", "text||"};
    if (header) expected.insert(expected.begin(), "a|b|j");
    EXPECT_EQ(read, expected);
  }
}

}  // namespace
}  // namespace velmora::nodes::sink_ftp
