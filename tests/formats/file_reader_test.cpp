/*
 * Covers what the file reader does across formats: unique header names, row budgets and stops,
 * reshaping to declared fields, binary output, size limits and refusal of unknown formats. Apart
 * from the header tests, which call rename_duplicate_headers directly, reads go through
 * read_file_rows, mostly by way of read_all. The reader lowers the budget as rows are accepted and
 * ends quietly when the row callback returns false. Read limits are state of the whole process, so
 * the test that lowers them restores them through a guard object.
 */
#include "formats/file_reader.h"

#include <gtest/gtest.h>

#include "base/read_limits.h"

#include "file_reading_kit.h"
#include "support/temp_dir.h"

namespace velmora::formats {
namespace {

using testing::read_all;
using testing::spec_from_props;
using V = std::vector<std::string>;

TEST(FileReader, RenamesDuplicateHeaders) {
  struct Case {
    V names;
    V renamed;
    V records;
  };
  // The first copy keeps its name and later ones take the lowest free suffix from 2 up. Names
  // anywhere in the header count as taken, even further right: in a, a, a_2 the second a becomes
  // a_3, because a_2 is already there. Names that were unique from the start are never changed.
  for (const Case& c : {
           Case{{"id", "name", "id", "name_2"}, {"id", "name", "id_2", "name_2"}, {"id \u2192 id_2"}},
           Case{{"a", "a", "a_2"}, {"a", "a_3", "a_2"}, {"a \u2192 a_3"}},
           Case{{"x", "x", "x"}, {"x", "x_2", "x_3"}, {"x \u2192 x_2", "x \u2192 x_3"}},
       }) {
    RenamedHeaders out = rename_duplicate_headers(c.names);
    EXPECT_EQ(out.names, c.renamed);
    EXPECT_EQ(out.renames, c.records);
  }
}

TEST(FileReader, RenamingManyCopiesOfOneNameStaysLinear) {
  // Copies of x, with some of the names a renaming would pick already in the header.
  V names(3000, "x");
  names.push_back("x_5");
  names.push_back("x_2000");
  RenamedHeaders out = rename_duplicate_headers(names);
  EXPECT_EQ(out.names[1], "x_2");
  EXPECT_EQ(out.names[4], "x_6");
  EXPECT_EQ(out.names[2999], "x_3002");
  EXPECT_EQ(out.renames.size(), 2999u);
  // Carrying on from the last suffix takes about 3001 tries for 2999 renamings, well under the
  // bound of 6004. Starting again from 2 for every copy would take about 4.5 million.
  EXPECT_LE(out.candidates_tried, 2 * names.size());
}

TEST(FileReader, BudgetAndStopAnswer) {
  test::TempDir dir;
  std::string content = "n\n";
  for (int i = 0; i < 10; ++i) content += std::to_string(i) + "\n";
  std::string path = dir.write("ten.csv", content);
  FileFormatSpec spec = spec_from_props("{}");

  auto three = read_all(path, spec, 3);
  EXPECT_EQ(three.rows.size(), 3u);
  EXPECT_EQ(three.remaining, 0u);

  // The callback refuses the very first row. That is a normal end and not an error, and the
  // refused row is not charged to the budget, which stays at 50.
  auto stopped = read_all(path, spec, 50, 0);
  EXPECT_EQ(stopped.error, "");
  EXPECT_EQ(stopped.rows.size(), 0u);
  EXPECT_EQ(stopped.remaining, 50u);

  auto none = read_all(path, spec, 0);
  EXPECT_EQ(none.rows.size(), 0u);
  // A budget of 0 must not hide a missing file.
  auto missing = read_all(dir.str() + "/nope.csv", spec, 0);
  EXPECT_NE(missing.error, "");  // still opened at budget 0
}

TEST(FileReader, DeclaredFieldsReshapeRows) {
  test::TempDir dir;
  // The padding and the bad value are deliberate. " 8 " and " 2.50 " still convert, with the
  // decimal keeping its two places, and " yes " is trimmed although it was quoted. The x under
  // Amount is no decimal and becomes Null without failing the read, as does the empty last cell.
  std::string path = dir.write("d.csv", "id,Amount,Other,flag\n7,x,q,\" yes \"\n 8 , 2.50 ,r,\n");
  // A field is looked up by its physical name if it has one, otherwise by its name. A field with
  // no such column, like gone, is Null in every row, and output follows the order declared here
  // rather than the header's.
  FileFormatSpec spec = spec_from_props(
      R"({"fields":[{"name":"id","type":"integer"},{"name":"total","physical":"Amount","type":"decimal"},)"
      R"({"name":"gone","type":"string"},{"name":"flag","type":""},{"name":"up","physical":"Other","type":"","transform":"uppercase"}]})");
  auto out = read_all(path, spec);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"id=Int:7 | total=Null: | gone=Null: | flag=String:yes | up=String:Q",
                            "id=Int:8 | total=Decimal:2.50 | gone=Null: | flag=Null: | up=String:R"}));
}

TEST(FileReader, BinaryFiles) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* format;
    const char* props;
    const char* shown;
  };
  // Data is base64 unless hex is asked for. The MIME type comes from the last extension whatever
  // its case, so report.tar.gz is gzip, but pdf_binary reports PDF even for a .png name.
  for (const Case& c : {
           Case{"abc.bin", "binary", R"({"binaryEncoding":"hex"})",
                "data=String:616263 | mime_type=String:application/octet-stream | size=Int:3"},
           Case{"invoice.PDF", "binary", "{}", "data=String:YWJj | mime_type=String:application/pdf | size=Int:3"},
           Case{"report.tar.gz", "binary", "{}", "data=String:YWJj | mime_type=String:application/gzip | size=Int:3"},
           Case{"scan.png", "pdf_binary", "{}", "data=String:YWJj | mime_type=String:application/pdf | size=Int:3"},
       }) {
    auto out = read_all(dir.write(c.name, "abc"), spec_from_props(c.props, c.format));
    ASSERT_EQ(out.error, "") << c.name;
    EXPECT_EQ(out.shown(), V{c.shown}) << c.name;
  }
  // A lone line feed must survive as the byte 0a, which shows that binary content does not pass
  // through line handling. A name without an extension gets the general MIME type.
  auto lf = read_all(dir.write("data", "\n"), spec_from_props(R"({"binaryEncoding":"hex"})", "binary"));
  EXPECT_EQ(lf.shown(), V{"data=String:0a | mime_type=String:application/octet-stream | size=Int:1"});
}

// Lowers the process's read limits for one test.
class LoweredReadLimits {
 public:
  // Members are initialised before the constructor body runs, so saved_ already holds the old
  // limits when the new ones are set. The destructor puts them back even if an assertion leaves
  // the test early.
  explicit LoweredReadLimits(files::ReadLimits limits) { files::set_read_limits(limits); }
  ~LoweredReadLimits() { files::set_read_limits(saved_); }

 private:
  files::ReadLimits saved_ = files::read_limits();
};

TEST(FileReader, LongRecordsAndLargeFilesEndWithAClearError) {
  // A record may have 64 bytes and a file that is read whole 256.
  LoweredReadLimits lowered({64, 256});
  test::TempDir dir;
  const std::string longest(64, 'a');
  const std::string no_line_feed = dir.write("flat.csv", std::string(300, 'a'));
  const std::string big = dir.write("big.bin", std::string(300, 'b'));
  const std::string quoted = dir.write("quoted.csv", "h\n\"" + std::string(40, 'q') + "\n" + std::string(40, 'q') + "\"\n");
  const std::string second_line = dir.write("second.csv", "h\n" + longest + "a\r\nx\n");
  // UTF-16 input is held to the limit for whole files instead of the one for records, so its 302
  // bytes fail against 256.
  const std::string utf16 = dir.write("wide.csv", std::string("\xFF\xFE", 2) + std::string(300, 'a'));
  struct Case {
    std::string path;
    const char* format;
    const char* props;
    std::string error;
  };
  const std::string line_1 = "line 1: the record is longer than 64 bytes";
  // /dev/zero never ends and never gives a line feed, so these cases finish only if the limit acts
  // while reading, not after a record or file is complete.
  for (const Case& c : {
           Case{no_line_feed, "csv", "{}", line_1},
           Case{"/dev/zero", "csv", "{}", line_1},
           Case{"/dev/zero", "txt", "{}", line_1},
           Case{"/dev/zero", "jsonl", "{}", line_1},
           Case{quoted, "csv", "{}", "line 3: the record is longer than 64 bytes"},
           Case{second_line, "csv", "{}", "line 2: the record is longer than 64 bytes"},
           Case{second_line, "txt", "{}", "line 2: the record is longer than 64 bytes"},
           Case{utf16, "csv", R"({"encoding":"utf-16"})",
                "Read error on '" + utf16 + "': the file is larger than 256 bytes"},
           Case{"/dev/zero", "json", "{}", "cannot read '/dev/zero': the file is larger than 256 bytes"},
           Case{"/dev/zero", "xml", "{}", "cannot read '/dev/zero': the file is larger than 256 bytes"},
           Case{big, "binary", "{}", "cannot read '" + big + "': the file is larger than 256 bytes"},
       }) {
    auto out = read_all(c.path, spec_from_props(c.props, c.format));
    EXPECT_EQ(out.error, c.error) << c.path << " as " << c.format;
  }
  // Up to the limits is fine.
  auto at_limit = read_all(dir.write("ok.csv", longest + "\r\n" + longest + "\r\r\n" + longest),
                           spec_from_props(R"({"hasHeader":false})"));
  // Both limits are inclusive and line endings do not count towards a record: 64 bytes followed by
  // \r\n, or even \r\r\n, still pass. The whole binary file below has exactly 256 bytes.
  EXPECT_EQ(at_limit.error, "");
  EXPECT_EQ(at_limit.rows.size(), 3u);
  auto whole = read_all(dir.write("ok.bin", std::string(256, 'c')), spec_from_props("{}", "binary"));
  EXPECT_EQ(whole.error, "");
}

TEST(FileReader, UnknownFormatsAreRefusedBeforeTouchingTheFile) {
  std::uint64_t remaining = 5;
  std::vector<std::string> warnings;
  // The path does not exist either, so getting the format message proves that the format is
  // checked first. The name appears in lower case in the message.
  auto out = read_file_rows("/nonexistent", "XLA", FileFormatSpec{}, remaining, [](plan::Row) { return true; },
                            warnings);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "format 'xla' is not available");
}

}  // namespace
}  // namespace velmora::formats
