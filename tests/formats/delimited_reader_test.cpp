#include "formats/delimited_reader.h"

#include <gtest/gtest.h>

#include "file_reading_kit.h"
#include "plan/row_storage_pool.h"
#include "support/temp_dir.h"

namespace velmora::formats {
namespace {

using testing::read_all;
using testing::spec_from_props;
using V = std::vector<std::string>;

class DelimitedReading : public ::testing::Test {
 protected:
  testing::ReadOutcome read(std::string_view content, const std::string& props = "{}",
                            std::string_view format = "csv") {
    return read_all(dir_.write("f.csv", content), spec_from_props(props, format));
  }
  // Lines read without a header, each giving one record of these values.
  struct LineCase {
    std::string line;
    V values;
  };
  void expect_line_values(const std::vector<LineCase>& cases) {
    for (const LineCase& c : cases) {
      auto out = read(c.line + "\n", R"({"hasHeader":false})");
      ASSERT_EQ(out.error, "") << c.line;
      ASSERT_EQ(out.rows.size(), 1u) << c.line;
      V got;
      for (const auto& v : out.rows[0].values) got.push_back(plan::value_to_text(v));
      EXPECT_EQ(got, c.values) << c.line;
    }
  }
  test::TempDir dir_;
};

TEST_F(DelimitedReading, QuotingRules) {
  const std::vector<LineCase> cases{
      {R"(a,"b,c",d)", {"a", "b,c", "d"}},
      {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {R"("a\"b","c\d")", {R"(a"b)", R"(c\d)"}},
      {R"(a, b"c ,d)", {"a", R"(b"c)", "d"}},
      {R"(  x  ,"  y  ",   "z")", {"x", "  y  ", "z"}},
      {R"("ab"cd,e)", {"abcd", "e"}},
      {R"("ab" ,e)", {"ab ", "e"}},
      {R"("",x,)", {"", "x", ""}},
      {R"(a,"\\",b)", {"a", R"(\)", "b"}},
  };
  expect_line_values(cases);
}

// Lines without quotes are split a block of bytes at a time: delimiters and quotes at every
// place of a block, of the overlapping last block and of a line shorter than a block, a
// delimiter next to bytes one apart from it ('-' and '+' beside ','), empty and padded fields,
// runs of delimiters, and a quote that sends the line to the quoting rules late.
TEST_F(DelimitedReading, PlainLinesSplitAtEveryPosition) {
  std::vector<LineCase> cases{
      {",", {"", ""}},
      {"-,+", {"-", "+"}},
      {"abcdefg,hijklmn,", {"abcdefg", "hijklmn", ""}},
      {"abcdefgh,ijklmnop", {"abcdefgh", "ijklmnop"}},
      {",,,,,,,,,", V(10, "")},
      {"  a  , b,c  ,\td\t,-1,+2,x-,y+", {"a", "b", "c", "d", "-1", "+2", "x-", "y+"}},
      {"one,two,three,four,five,six,seven,e\"ght", {"one", "two", "three", "four", "five", "six", "seven", "e\"ght"}},
      {"caf\u00e9,\u00fcber,\u65e5\u672c,x", {"caf\u00e9", "\u00fcber", "\u65e5\u672c", "x"}},
  };
  // One delimiter at each position of lines from 1 to 40 bytes.
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string line(len, 'x');
      line[at] = ',';
      cases.push_back({line, {std::string(at, 'x'), std::string(len - at - 1, 'x')}});
    }
  }
  // A quoted field opening at each position: the line follows the quoting rules.
  for (std::size_t at = 1; at <= 40; ++at) {
    for (std::size_t tail : {std::size_t{0}, std::size_t{3}}) {
      const std::string head(at - 1, 'x');
      cases.push_back({head + ",\"q,r\"," + std::string(tail, 'z'), {head, "q,r", std::string(tail, 'z')}});
    }
  }
  for (std::size_t len : {15, 16, 17, 31, 32, 33, 100}) cases.push_back({std::string(len, ','), V(len + 1, "")});
  expect_line_values(cases);
}

// A line of visible ASCII characters only has nothing to trim, and its fields are taken as
// they are: a blank, a control character, DEL or a non-ASCII character at any place of a block,
// of the overlapping last block or of a short line must still send it through the trim.
TEST_F(DelimitedReading, FieldEdgesAreTrimmedWhereverTheLineHoldsBlanks) {
  std::vector<LineCase> cases{
      {"a\t,b", {"a", "b"}},
      {"a,\x01" "b", {"a", "\x01" "b"}},  // a control character is not white space: it stays
      {"a\x7f,b", {"a\x7f", "b"}},
      {"\u00a0a,b\u3000", {"a", "b"}},  // Unicode white space
      {"caf\u00e9,x", {"caf\u00e9", "x"}},
  };
  const auto trim = [](std::string t) {
    const std::size_t first = t.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return t.substr(first, t.find_last_not_of(' ') - first + 1);
  };
  // One blank at each position of lines from 2 to 40 bytes, with a delimiter in the middle.
  for (std::size_t len = 2; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      const std::size_t comma = len / 2 == at ? (at + 1) % len : len / 2;
      std::string line(len, 'x');
      line[comma] = ',';
      line[at] = ' ';
      const std::size_t cut = line.find(',');
      cases.push_back({line, {trim(line.substr(0, cut)), trim(line.substr(cut + 1))}});
    }
  }
  expect_line_values(cases);
}

TEST_F(DelimitedReading, EscapeEqualToQuoteLeavesOnlyDoubledQuotes) {
  auto out = read("\"a\\\"\"b\"\n", R"({"hasHeader":false,"escapeChar":"\""})");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), V{R"(col_0=String:a\"b)"});
}

TEST_F(DelimitedReading, QuotedLineBreaksAndUnterminatedFields) {
  auto out = read("id,text\r\n1,\"two\r\nlines\"\r\n2,x\r\n");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"id=String:1 | text=String:two\nlines", "id=String:2 | text=String:x"}));

  auto open = read("id,text\n1,ok\n2,\"never closed\nstill\n");
  EXPECT_EQ(open.error, "unterminated quoted field at the end of the file");
  EXPECT_EQ(open.rows.size(), 1u);
}

TEST_F(DelimitedReading, LineEndsByteOrderMarkAndBlankOrCommentLines) {
  auto out = read("\xEF\xBB\xBFid;name\r\r\n\n  # note\n1;a\r\n   \n#2;b\n", R"({"delimiter":";","commentChar":"#"})");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), V{"id=String:1 | name=String:a"});

  auto latin = read("\xEF\xBB\xBFid\n\xE9\n", R"({"encoding":"windows-1252"})");
  ASSERT_EQ(latin.error, "");
  EXPECT_EQ(latin.shown(), V{"id=String:\u00e9"});
}

TEST_F(DelimitedReading, InvalidUtf8FailsUnlessTheLineIsSkipped) {
  std::string content = "junk\nbad\xFF\nid\n1\n";
  auto skipped = read(content, R"({"skipRows":2})");
  EXPECT_EQ(skipped.error, "");
  EXPECT_EQ(skipped.shown(), V{"id=String:1"});
  auto failed = read(content);
  EXPECT_EQ(failed.error, "line 2 is not valid UTF-8: choose the right encoding in the panel");
  EXPECT_EQ(read("a\nb\n", R"({"skipRows":5})").rows.size(), 0u);
}

// UTF-8 is checked once per buffer of ASCII text, line by line past its first other byte: a
// bad byte is still found on its own line wherever it sits (at each offset of a line, early
// or late in a buffer, on the line that a refill completes, after lines of valid non-ASCII
// text), and valid text around it reads as before.
TEST_F(DelimitedReading, InvalidUtf8FoundWhereverItSits) {
  constexpr std::size_t kRecords = 4000;  // over 100 KB: more than one buffer
  const std::string header = "\xEF\xBB\xBFn,text\n";
  // Lengths that vary, so records start at every place of the scan's words.
  auto text_of = [](std::size_t i) { return "value_" + std::string(i % 23, 'v') + "_" + std::to_string(i); };
  // The record whose line the first buffer ends in.
  std::size_t across = 0;
  for (std::size_t at = header.size(); at + text_of(across).size() + 8 < LineSource::kBufferSize; ++across)
    at += std::to_string(across).size() + 1 + text_of(across).size() + 1;

  struct Case {
    std::size_t line;         // the record (from 0) that holds the bad byte; kRecords: none
    std::size_t offset;       // its place in that record's value
    std::size_t valid_every;  // every this many records one holds "é" (0: none)
  };
  std::vector<Case> cases;
  for (std::size_t offset = 0; offset < 40; offset += 3) cases.push_back({1, offset, 0});
  for (std::size_t line : {std::size_t{0}, std::size_t{2}, std::size_t{37}, std::size_t{1000}, across - 1, across,
                           across + 1, kRecords - 1})
    cases.push_back({line, 5, 0});
  for (std::size_t line : {std::size_t{3}, across, across + 1, kRecords - 1}) cases.push_back({line, 0, 7});
  cases.push_back({kRecords, 0, 0});
  cases.push_back({kRecords, 0, 5});
  for (const Case& c : cases) {
    std::string content = header;
    V expected;
    for (std::size_t i = 0; i < kRecords; ++i) {
      std::string text = text_of(i);
      if (c.valid_every != 0 && i % c.valid_every == 0) text.insert(i % text.size(), "\u00e9");
      if (i == c.line) text.insert(std::min(c.offset, text.size()), "\xC3(");
      content += std::to_string(i) + "," + text + "\n";
      if (i < c.line) expected.push_back("n=String:" + std::to_string(i) + " | text=String:" + text);
    }
    auto out = read(content);
    const std::string label = "bad record " + std::to_string(c.line) + " offset " + std::to_string(c.offset) +
                              " valid every " + std::to_string(c.valid_every);
    if (c.line == kRecords) {
      EXPECT_EQ(out.error, "") << label;
    } else {
      EXPECT_EQ(out.error, "line " + std::to_string(c.line + 2) +
                               " is not valid UTF-8: choose the right encoding in the panel")
          << label;
    }
    EXPECT_EQ(out.shown(), expected) << label;
  }
}

TEST_F(DelimitedReading, HeaderNamesAndRaggedRecords) {
  auto out = read("a,,b,a\n1,2,3,4\n");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), V{"a=String:1 | col_1=String:2 | b=String:3 | a_2=String:4"});
  EXPECT_EQ(out.warnings, V{"columns with the same name in the header, renamed: a \u2192 a_2"});

  auto ragged = read("x,y,z\n1,2,3\n4,5,6\n7,8,9\n1,1,1\n5,6\n7,8,9,10\n");
  ASSERT_EQ(ragged.error, "");
  ASSERT_EQ(ragged.rows.size(), 6u);
  EXPECT_EQ(testing::show_row(ragged.rows[4]), "x=String:5 | y=String:6 | z=Null:");
  EXPECT_EQ(testing::show_row(ragged.rows[5]), "x=String:7 | y=String:8 | z=String:9 | col_3=String:10");
  EXPECT_EQ(ragged.warnings,
            V{"1 row(s) with fewer values than the header (missing fields set to null), 1 with more (extra values "
              "in col_N) \u2014 first at data row 5"});

  auto plain = read("1,2,3\n", R"({"hasHeader":false})");
  EXPECT_EQ(plain.shown(), V{"col_0=String:1 | col_1=String:2 | col_2=String:3"});
}

TEST_F(DelimitedReading, RaggedRecordsBuildOneSchemaPerWidth) {
  // A one-name header, then records of 2000 and 3 values: no schema per value.
  const std::uint64_t before = plan::row_schemas_built();
  auto out = read("a\n" + std::string(1999, ',') + "\n1,2,3\n4,5,6\n7\n");
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.rows.size(), 4u);
  EXPECT_LE(plan::row_schemas_built() - before, 4u);
  EXPECT_EQ(out.rows[0].size(), 2000u);
  EXPECT_EQ(out.rows[0].names().back(), "col_1999");
  EXPECT_EQ(testing::show_row(out.rows[1]), "a=String:1 | col_1=String:2 | col_2=String:3");
  EXPECT_EQ(out.rows[1].schema, out.rows[2].schema);
  EXPECT_EQ(testing::show_row(out.rows[3]), "a=String:7");

  // An extra value whose generated name is a header name replaces that column's value.
  auto clash = read("col_2,b\n1,2,3,4\n5\n");
  ASSERT_EQ(clash.error, "");
  EXPECT_EQ(clash.shown(), (V{"col_2=String:3 | b=String:2 | col_3=String:4", "col_2=String:5 | b=Null:"}));
}

// Rows built in value lists that earlier rows left in the pool read exactly as rows built in
// new lists: no value of the old rows shows through, whatever the record's shape.
TEST_F(DelimitedReading, RowsInSpentListsReadAsInNewOnes) {
  // Texts of every length up to past 16 bytes, written over longer and shorter old texts.
  std::string lengths = "a,b,c\n";
  for (std::size_t n = 0; n <= 20; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + (i * 7 + n) % 26);
    lengths += text + "," + std::to_string(n) + "," + text + "@\n";
  }
  const std::vector<std::string> contents{
      "x,y,z\n1,2,3\n5,6\n7,8,9,10\n,,\n",
      "col_2,b\n1,2,3,4\n5\n",
      "a,b\n\"q,1\",long text that does not fit a short string\n2,\"\"\n",
      lengths,
  };
  auto fill_pool = [] {
    std::vector<plan::Row> spent;
    for (int i = 0; i < 600; ++i) {
      std::vector<plan::Value> values{plan::Value::string("stale text " + std::to_string(i)),
                                      plan::Value::integer(i), plan::Value::string("old"),
                                      plan::Value::null(), plan::Value::string("stale")};
      if (i % 3 == 0) values[2] = plan::Value::string(std::string(20 + i % 11, '#'));
      values.resize(static_cast<std::size_t>(1 + i % 5), plan::Value::string("x"));
      std::vector<std::string> names;
      for (std::size_t n = 0; n < values.size(); ++n) names.push_back("s" + std::to_string(n));
      spent.emplace_back(plan::build_row_schema(std::move(names)), std::move(values));
    }
    plan::row_storage_pool().give_back(spent);
  };
  for (const std::string& content : contents) {
    std::vector<std::vector<plan::Value>> drained;
    plan::row_storage_pool().take(drained, plan::RowStoragePool::kMaxLists, plan::RowStoragePool::kMaxValues);
    auto fresh = read(content);
    fill_pool();
    auto reused = read(content);
    ASSERT_EQ(fresh.error, "");
    EXPECT_EQ(reused.shown(), fresh.shown()) << content;
  }
}

TEST_F(DelimitedReading, RaggedWarningAlsoOnFailure) {
  auto out = read("a,b\n1\n2,\"open\n");
  EXPECT_EQ(out.error, "unterminated quoted field at the end of the file");
  EXPECT_EQ(out.warnings.size(), 1u);
}

TEST_F(DelimitedReading, TsvAndNonAsciiDelimiters) {
  auto tsv = read("a\tb\n1\t 2 \n", "{}", "tsv");
  EXPECT_EQ(tsv.shown(), V{"a=String:1 | b=String:2"});
  auto section = read("a\u00a7b\n\"x\u00a7y\"\u00a7z\n", R"({"delimiter":"\u00a7"})");
  EXPECT_EQ(section.shown(), V{"a=String:x\u00a7y | b=String:z"});
}

TEST_F(DelimitedReading, Utf16FilesAreDecodedWhole) {
  // "id\r\r\n7\n" in UTF-16LE with a byte-order mark: one CR stays.
  std::string bytes("\xFF\xFE" "i\0d\0\r\0\r\0\n\0" "7\0\n\0", 16);
  auto out = read(bytes, R"({"encoding":"utf-16","hasHeader":false})");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"col_0=String:id", "col_0=String:7"}));
  std::string first = plan::value_to_text(out.rows[0].values[0]);
  EXPECT_EQ(first, "id");  // trimmed: the kept CR is white space
}

// Every CR before a line's LF is dropped, one elsewhere kept; a byte-order mark counts only
// on line 1. Lines that the reader's buffer holds whole and lines it reads otherwise alike.
TEST_F(DelimitedReading, LineEndsOfTextLines) {
  std::string path = dir_.write("ends.txt", "\xEF\xBB\xBFone\r\r\n\xEF\xBB\xBFtwo\r\nthree\rx\n\r\nfour\r\r\r\nlast\r");
  auto out = read_all(path, spec_from_props("{}", "text"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"line=String:one | line_number=Int:1", "line=String:\xEF\xBB\xBFtwo | line_number=Int:2",
                            "line=String:three\rx | line_number=Int:3", "line=String: | line_number=Int:4",
                            "line=String:four | line_number=Int:5", "line=String:last | line_number=Int:6"}));
}

TEST_F(DelimitedReading, TextLines) {
  std::string path = dir_.write("t.txt", "one\n\n  # two \nthree");
  auto out = read_all(path, spec_from_props(R"({"skipRows":1,"commentChar":"#"})", "text"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), (V{"line=String: | line_number=Int:2", "line=String:  # two  | line_number=Int:3",
                            "line=String:three | line_number=Int:4"}));
}

// Records are split where the reader's buffer holds them: records across refills, one longer
// than the buffer (which grows for it and shrinks after), a quoted one over several lines and
// a single-byte encoding keep every value, in UTF-8 and converted alike.
TEST_F(DelimitedReading, RecordsAcrossBufferRefillsAndALineLongerThanTheBuffer) {
  const std::string long_value(3 * LineSource::kBufferSize + 17, 'x');
  for (const std::string encoding : {"utf-8", "windows-1252"}) {
    std::string content = "n,text,tail\n";
    V expected;
    for (int i = 0; i < 6000; ++i) {
      std::string text = i == 2500 ? long_value : "value_" + std::to_string(i * 7);
      if (i == 4000) {
        content += std::to_string(i) + ",\"two\nlines, " + std::to_string(i) + "\",t" + std::to_string(i) + "\n";
        text = "two\nlines, " + std::to_string(i);
      } else {
        content += std::to_string(i) + "," + text + ",t" + std::to_string(i) + "\n";
      }
      expected.push_back("n=String:" + std::to_string(i) + " | text=String:" + text + " | tail=String:t" +
                         std::to_string(i));
    }
    auto out = read(content, R"({"encoding":")" + encoding + R"("})");
    ASSERT_EQ(out.error, "") << encoding;
    EXPECT_EQ(out.shown(), expected) << encoding;
  }
}

// With a runtime, records are split ahead on the blocking pool while rows are made of the ones
// split before: the same rows, warnings, failures at the same line and stops as one thread
// reading alone. The files run over several chunks, with quoted records over several lines
// (one across the first chunk's end), blank and comment lines, ragged records, and failures in
// a later chunk.
TEST_F(DelimitedReading, SplitAheadReadsAsOneThread) {
  auto file = [this](const std::string& name, int records, int bad_utf8, bool open_quote_at_end,
                     std::size_t pad = 0) {
    std::string text = "id,name,note\n";
    for (int i = 1; i <= records; ++i) {
      const std::string n = std::to_string(i);
      if (i == bad_utf8) {
        text += n + ",bad\xFF,x\n";
      } else if (pad > 0) {
        text += n + "," + std::string(pad, 'p') + ",x\n";
      } else if (i % 97 == 0) {
        text += i % 2 ? "   \n" : "# comment " + n + "\n";
      } else if (i % 211 == 0 || i == 1023) {
        text += n + ",\"quoted, " + n + "\nacross \"\"lines\"\"\",  q  \n";
      } else if (i % 53 == 0) {
        text += n + ",short\n";
      } else if (i % 59 == 0) {
        text += n + ",long,a,b\n";
      } else {
        text += n + ",  name " + n + " ,note\n";
      }
    }
    if (open_quote_at_end) text += "9999,\"never closed\n";
    return dir_.write(name, text);
  };
  const std::string whole = file("whole.csv", 5000, 0, false);
  const std::string bad = file("bad.csv", 5000, 2600, false);
  const std::string open = file("open.csv", 3000, 0, true);
  const std::string long_lines = file("long.csv", 12, 9, false, 300000);
  testing::expect_alike_with_runtime(
      {
          {whole, R"({"commentChar":"#"})", UINT64_MAX, SIZE_MAX, 4949, ""},
          {whole, R"({"commentChar":"#","skipRows":300})", UINT64_MAX, SIZE_MAX, 4653, ""},
          {whole, R"({"hasHeader":false})", UINT64_MAX, SIZE_MAX, 4975, ""},
          {bad, R"({"commentChar":"#"})", UINT64_MAX, SIZE_MAX, 2573, "line 2614 is not valid UTF-8"},
          {bad, R"({"commentChar":"#"})", 2573, SIZE_MAX, 2573, ""},
          {bad, R"({"commentChar":"#"})", 300, SIZE_MAX, 300, ""},
          {bad, R"({"commentChar":"#"})", UINT64_MAX, 1020, 1020, ""},
          {bad, R"({"commentChar":"#"})", UINT64_MAX, 2100, 2100, ""},
          {bad, R"({"commentChar":"#"})", 0, SIZE_MAX, 0, ""},
          {open, R"({"commentChar":"#"})", UINT64_MAX, SIZE_MAX, 2970,
           "unterminated quoted field at the end of the file"},
          {long_lines, "{}", UINT64_MAX, SIZE_MAX, 8, "line 10 is not valid UTF-8"},
          {dir_.str() + "/none.csv", "{}", UINT64_MAX, SIZE_MAX, 0, "Cannot open '"},
      },
      "csv");
  // The quoted records and the ragged ones came through as such.
  auto out = read_all(whole, spec_from_props(R"({"commentChar":"#"})"));
  ASSERT_GE(out.rows.size(), 1000u);
  EXPECT_EQ(testing::show_row(out.rows[1022 - 1022 / 97]),
            "id=String:1023 | name=String:quoted, 1023\nacross \"lines\" | note=String:q");
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_TRUE(out.warnings[0].starts_with("94 row(s) with fewer values than the header")) << out.warnings[0];
}

TEST_F(DelimitedReading, OpenFailures) {
  auto out = read_all(dir_.str() + "/missing.csv", spec_from_props("{}"));
  EXPECT_EQ(out.error, "Cannot open '" + dir_.str() + "/missing.csv': No such file or directory");
  auto bad = read_all(dir_.write("x.csv", "a"), spec_from_props(R"({"encoding":"ebcdic"})"));
  EXPECT_EQ(bad.error, "unsupported encoding 'ebcdic' (use utf-8, utf-16, iso-8859-1, windows-1252 or ascii)");
}

}  // namespace
}  // namespace velmora::formats
