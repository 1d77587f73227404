// The sink_file node end to end: the exact bytes of every format and encoding, partitions,
// files left by a failed run, the signal rows, the post-write command through /bin/sh and the
// completion webhook against a listener on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/resource.h>

#include <fmt/format.h>
#include <httplib.h>

#include "engine/engine_fixture.h"
#include "nodes/sink_file/sink_file_writer.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Each test runs a small lane: fixed rows go into the sink, and a collector "c" takes what the
// sink sends on, which is a signal row per file unless replay is chosen. The results are then read
// back from a temporary folder.
class SinkFileNode : public EngineTest {
 protected:
  Result<SessionNodeStats> write(Json rows, Json props) {
    return run_session(lane("L",
                            {node("src", "test_rows", {{"rows", std::move(rows)}}),
                             node("s", "sink_file", Json::object(), Json{{"props", std::move(props)}}),
                             node("c", "test_collector")},
                            {edge("src", "output", "s", "input"), edge("s", "output", "c", "input")}));
  }
  // The bytes written into the folder's file `name` (empty, and a failure, when the node failed).
  std::string written(const Json& rows, Json props, const std::string& name) {
    // The path is set here, so a case's props describe only the format and never the place.
    props["path"] = dir.str() + "/" + name;
    auto r = write(rows, std::move(props));
    if (!r.ok()) {
      ADD_FAILURE() << r.error();
      return "";
    }
    return dir.read(name);
  }
  // Paths are relative to the folder and sorted, because directory iteration has no fixed order.
  // Directories are not listed, so an empty one goes unnoticed here.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir.path()).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Warnings add up over all the runs of a test, so a check after a loop also proves that the
  // other cases gave none.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& log : events_of_kind<monitor::NodeLog>())
      if (log.level == "warn") out.push_back(log.message);
    return out;
  }
  velmora::test::TempDir dir;
};

// UTF-16LE bytes built by hand: ASCII pieces widened, raw unit pairs kept as given.
std::string utf16le_of_ascii_and(std::string_view a, std::string_view e_acute, std::string_view euro_mid, std::string_view b) {
  std::string out;
  // The low byte comes first, and an ASCII character has a zero high byte.
  for (char c : a) out += std::string{c, '\0'};
  // The lengths are given explicitly because a view made from a literal ends at its first zero
  // byte: "\xEB\0" has size 1, but both of its bytes are needed. Callers must therefore pass
  // literals of at least 2 and 4 bytes.
  out.append(e_acute.data(), 2);
  out.append(euro_mid.data(), 4);
  for (char c : b) out += std::string{c, '\0'};
  return out;
}

// ë exists in both Latin-1 and cp1252, but € only in cp1252. The note needs quoting with a comma
// delimiter, and the second row adds a fraction, a null and characters that XML must escape.
const Json kRows = Json::array({{{"name", "Zoë"}, {"qty", 2}, {"note", "a,\"b\""}},
                               {{"name", "€ <x>"}, {"qty", 1.5}, {"note", nullptr}}});

TEST_F(SinkFileNode, WritesTheExactBytesOfEachFormatAndEncoding) {
  struct Case {
    const char* name;
    Json props;
    std::string bytes;
  };
  // Delimited files keep the field order of the rows, while JSON and XML objects come out with
  // sorted names. A null is an empty field in CSV and XML but stays null in JSON. The note is left
  // unquoted once the delimiter is ';' and the quote is an apostrophe. The line ending applies
  // around JSON objects, not to the line breaks inside an indented one.
  const Case cases[] = {
      {"csv", Json::object(), "name,qty,note\nZoë,2,\"a,\"\"b\"\"\"\n€ <x>,1.5,\n"},
      {"tsv crlf no header", {{"format", "TSV"}, {"lineEnding", "crlf"}, {"writeHeader", "false"}},
       "Zoë\t2\t\"a,\"\"b\"\"\"\r\n€ <x>\t1.5\t\r\n"},
      {"semicolon and quote", {{"delimiter", ";"}, {"quoteChar", "'"}}, "name;qty;note\nZoë;2;a,\"b\"\n€ <x>;1.5;\n"},
      {"json array", {{"format", "json"}},
       "[\n{\"name\":\"Zoë\",\"note\":\"a,\\\"b\\\"\",\"qty\":2},\n{\"name\":\"€ <x>\",\"note\":null,\"qty\":1.5}\n]\n"},
      {"json indented, crlf outside objects", {{"format", "json"}, {"jsonIndent", "2"}, {"lineEnding", "crlf"}},
       "[\r\n{\n  \"name\": \"Zoë\",\n  \"note\": \"a,\\\"b\\\"\",\n  \"qty\": 2\n},\r\n{\n  \"name\": \"€ <x>\",\n"
       "  \"note\": null,\n  \"qty\": 1.5\n}\r\n]\r\n"},
      {"json lines ignore the indent", {{"format", "json"}, {"jsonStructure", "lines"}, {"jsonIndent", "4"}},
       "{\"name\":\"Zoë\",\"note\":\"a,\\\"b\\\"\",\"qty\":2}\n{\"name\":\"€ <x>\",\"note\":null,\"qty\":1.5}\n"},
      {"xml", {{"format", "xml"}},
       "<records>\n  <record><name>Zoë</name><note>a,&quot;b&quot;</note><qty>2</qty></record>\n"
       "  <record><name>€ &lt;x&gt;</name><note></note><qty>1.5</qty></record>\n</records>\n"},
      {"fileColumns fix the columns", {{"fileColumns", R"([{"sourceField":"qty","outputName":"q"},{"sourceField":"name"}])"}},
       "q,name\n2,Zoë\n1.5,€ <x>\n"},
      {"latin1 counts what it cannot hold", {{"encoding", " LATIN_1 "}},
       "name,qty,note\nZo\xEB,2,\"a,\"\"b\"\"\"\n? <x>,1.5,\n"},
      {"cp1252 has the euro", {{"encoding", "Windows_1252"}},
       "name,qty,note\nZo\xEB,2,\"a,\"\"b\"\"\"\n\x80 <x>,1.5,\n"},
      {"utf-16 with its mark", {{"encoding", "utf-16"}, {"fileColumns", R"([{"sourceField":"name"}])"}},
       "\xFF\xFE" + utf16le_of_ascii_and("name\nZo", "\xEB\0", "\n\0\xAC\x20", " <x>\n")},
      {"text field", {{"format", "text"}, {"rawField", "name"}}, "Zoë\n€ <x>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes to the same name, so this also shows that the default mode replaces an
    // existing file.
    EXPECT_EQ(written(kRows, c.props, "out.dat"), c.bytes);
    EXPECT_EQ(files(), std::vector<std::string>{"out.dat"});  // no temporary name left over
  }
  // Only the Latin-1 case loses a character, the single €.
  EXPECT_EQ(warnings(), std::vector<std::string>{"1 character(s) cannot be represented in latin-1 and were written as '?'"});
}

TEST_F(SinkFileNode, ColumnsComeFromTheFirstRowAndXmlStaysWellFormed) {
  const Json rows = Json::array({{{"a", 1}, {"b", "x"}}, {{"b", "y"}}, {{"a", 3}, {"b", "z"}, {"c", true}}});
  ASSERT_TRUE(write(rows, {{"path", dir.str() + "/c.csv"}}).ok());
  // The first row has no "c", so the third row's value for it is dropped without failing. The
  // second row lacks "a" and gets an empty field in its place, which keeps the columns aligned.
  EXPECT_EQ(dir.read("c.csv"), "a,b\n1,x\n,y\n3,z\n");
  // A control character cannot stand in XML 1.0 at all: it is written as U+FFFD and counted.
  ASSERT_TRUE(write(Json::array({{{"1st name", "bell\x07"}}}), {{"path", dir.str() + "/c.xml"}, {"format", "xml"}}).ok());
  // An XML name may not start with a digit or hold a space, so "1st name" gets a leading
  // underscore and loses its space.
  EXPECT_EQ(dir.read("c.xml"), "<records>\n  <record><_1stname>bell\xEF\xBF\xBD</_1stname></record>\n</records>\n");
  EXPECT_EQ(warnings(), std::vector<std::string>{"1 character(s) cannot appear in XML and were written as U+FFFD"});
}

// Records of texts and integers are laid out in one piece, others value by value: both give
// the same bytes for every separator, quoting need and missing value, in any order of rows.
TEST_F(SinkFileNode, DelimitedRecordsOfTextsAndIntegersQuoteAsTheOthers) {
  // The smallest 64-bit integer is written as a subtraction because its digits alone do not fit a
  // signed literal. The row with 1.25 is neither all text nor all integers, and it sits in the
  // middle so that the layout changes from one row to the next.
  const Json rows = Json::array({
      {{"t", "plain"}, {"n", -9223372036854775807LL - 1}, {"u", ""}},
      {{"t", "a;b"}, {"n", 0}, {"u", "it's"}},
      {{"t", "line\nbreak"}, {"n", 42}, {"u", "cr\r"}},
      {{"t", "say \"hi\""}, {"n", nullptr}},  // u missing
      {{"t", "x,y\tz"}, {"n", 1.25}, {"u", "f"}},
      {{"t", nullptr}, {"n", 9223372036854775807LL}, {"u", "\u20ac"}},
  });
  struct Case {
    const char* name;
    Json props;
    std::string bytes;
  };
  // A carriage return or line feed forces quotes under every delimiter, whatever line ending the
  // file uses. Null and missing values both give an empty field. With "4" as delimiter, 0 stays
  // bare but 42 must be quoted, or it would read as an empty field followed by 2.
  const Case cases[] = {
      {"comma",
       Json::object(),
       "t,n,u\nplain,-9223372036854775808,\na;b,0,it's\n\"line\nbreak\",42,\"cr\r\"\n\"say \"\"hi\"\"\",,\n"
       "\"x,y\tz\",1.25,f\n,9223372036854775807,\u20ac\n"},
      {"semicolon, single quote, crlf",
       {{"delimiter", ";"}, {"quoteChar", "'"}, {"lineEnding", "crlf"}},
       "t;n;u\r\nplain;-9223372036854775808;\r\n'a;b';0;'it''s'\r\n'line\nbreak';42;'cr\r'\r\nsay \"hi\";;\r\n"
       "x,y\tz;1.25;f\r\n;9223372036854775807;\u20ac\r\n"},
      {"tab", {{"format", "TSV"}},
       "t\tn\tu\nplain\t-9223372036854775808\t\na;b\t0\tit's\n\"line\nbreak\"\t42\t\"cr\r\"\n\"say \"\"hi\"\"\"\t\t\n"
       "\"x,y\tz\"\t1.25\tf\n\t9223372036854775807\t\u20ac\n"},
      {"digit delimiter quotes integers that hold it", {{"delimiter", "4"}},
       "t4n4u\nplain4\"-9223372036854775808\"4\na;b404it's\n\"line\nbreak\"4\"42\"4\"cr\r\"\n\"say \"\"hi\"\"\"44\n"
       "x,y\tz41.254f\n4\"9223372036854775807\"4\u20ac\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(rows, c.props, "out.csv"), c.bytes);
  }
}

TEST_F(SinkFileNode, Base64FieldsAreDecodedStrictly) {
  const std::string path = dir.str() + "/b.bin";
  ASSERT_TRUE(write(Json::array({{{"content", "aGVs\r\nbG8="}}, {{"content", " IQ== "}}}),
                    {{"format", "binary"}, {"path", path}})
                  .ok());
  // Line breaks inside the text and spaces around it are tolerated, and the decoded pieces are
  // joined with nothing between them.
  EXPECT_EQ(dir.read("b.bin"), "hello!");
  // The second value is the first without its padding, and that alone is enough to refuse it. Rows
  // are counted from 1 in the message.
  auto r = write(Json::array({{{"content", "aGVsbG8="}}, {{"content", "aGVsbG8"}}}),
                 {{"format", "excel_b64"}, {"path", dir.str() + "/c.bin"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("field 'content' is not valid base64 (row 2): "), std::string::npos) << r.error();
  // The failed run leaves no file under its final name, nor a temporary one.
  EXPECT_EQ(files(), std::vector<std::string>{"b.bin"});
}

TEST_F(SinkFileNode, AppendExtendsAndAFailedAppendLeavesTheFileAsItWas) {
  const std::string path = dir.write("a.csv", "id\n1\n");
  // With writeHeader "auto" a file that already has content gets no second header.
  ASSERT_TRUE(write(Json::array({{{"id", 2}}}), {{"path", path}, {"mode", "append"}, {"writeHeader", "auto"}}).ok());
  EXPECT_EQ(dir.read("a.csv"), "id\n1\n2\n");
  // The ids are plain integers that do not decode as base64, so this run fails after the target
  // has been chosen.
  auto r = write(Json::array({{{"id", 3}}, {{"id", 4}}}),
                 {{"path", path}, {"mode", "append"}, {"writeMode2", "raw_field"}, {"rawEncoding", "base64"}, {"rawField", "id"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(dir.read("a.csv"), "id\n1\n2\n");
}

// A file is reported complete only once its bytes are on the disk: a sync that fails fails the
// node, whatever the write mode, and the file is left as the run found it.
TEST_F(SinkFileNode, AFailedSyncFailsTheNodeAndLeavesTheFileAsItWas) {
  // The mode and format select different ways of writing, and `existing` decides what "as it was"
  // means: the old content, or no file at all.
  struct Case {
    const char* name;
    const char* mode;
    const char* format;
    bool existing;  // the file is there before the run
  };
  const Case cases[] = {
      {"append to a file", "append", "csv", true},
      {"append creating the file", "append", "csv", false},
      {"overwrite", "overwrite", "csv", true},
      {"workbook", "overwrite", "excel", false},
  };
  // Replaces the sync function, a global shared by all tests, for the lifetime of the object.
  // Restoring it in the destructor covers every way out of the scope.
  struct FailingSync {
    FailingSync() {
      nodes::sink_file::sync_sink_file = [](int) {
        // The node builds its message from errno, so this value is what yields "Input/output error
        // (os error 5)" below.
        errno = EIO;
        return -1;
      };
    }
    ~FailingSync() { nodes::sink_file::sync_sink_file = ::fsync; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.str() + "/sync.out";
    // All cases share one path, so a file left by the case before would spoil those that expect
    // none.
    fs::remove(path);
    if (c.existing) dir.write("sync.out", "id\n1\n");
    // The lambda limits the failing sync to the run itself; the real one is back before anything
    // is checked.
    Result<SessionNodeStats> r = [&] {
      FailingSync failing;
      return write(Json::array({{{"id", 2}}}), {{"path", path}, {"mode", c.mode}, {"format", c.format}});
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with(fmt::format("write error on '{}': Input/output error (os error 5)", path))) << r.error();
    if (c.existing) {
      EXPECT_EQ(dir.read("sync.out"), "id\n1\n");
      EXPECT_EQ(files(), std::vector<std::string>{"sync.out"});
    } else {
      EXPECT_EQ(files(), std::vector<std::string>{});
    }
  }
  // With the real sync, an append that creates its file completes.
  fs::remove(dir.path() / "sync.out");
  // The same path that failed above now succeeds, so the failures came from the sync and not from
  // the append mode.
  ASSERT_TRUE(write(Json::array({{{"id", 2}}}), {{"path", dir.str() + "/sync.out"}, {"mode", "append"}}).ok());
  EXPECT_EQ(dir.read("sync.out"), "id\n2\n");
}

TEST_F(SinkFileNode, PartitionsByFieldAndSignalsEachFile) {
  // The first and third keys differ only in outer spaces, the first two hold characters unfit for
  // file names, and the last row has no key.
  const Json rows = Json::array({{{"k", "a/b"}, {"v", 1}}, {{"k", "x:y"}, {"v", 2}}, {{"k", " a/b "}, {"v", 3}}, {{"v", 4}}});
  ASSERT_TRUE(write(rows, {{"path", dir.str() + "/p/out.csv"}, {"partition", "field"}, {"partitionField", "k"}}).ok());
  EXPECT_EQ(files(), (std::vector<std::string>{"p/out__empty.csv", "p/out_a_b.csv", "p/out_x_y.csv"}));
  // Spaces are trimmed for choosing the partition only: both rows land in one file, and the
  // written value keeps its spaces.
  EXPECT_EQ(dir.read("p/out_a_b.csv"), "k,v\na/b,1\n a/b ,3\n");
  auto out = sink().rows_of("c");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].names(), (std::vector<std::string>{"status", "rows_written", "bytes_written", "file_path",
                                                      "completed_at", "error_message", "duration_ms"}));
  // Signals follow the order in which partitions first appeared, not the order of file names,
  // which would put the "_empty" file first.
  EXPECT_EQ(text_field(out[0], "file_path"), dir.str() + "/p/out_a_b.csv");
  EXPECT_EQ(int_field(out[0], "rows_written"), 2);
  // The header takes 4 bytes, the first row 6 and the row with the spaces 8, which makes 18.
  EXPECT_EQ(int_field(out[0], "bytes_written"), 18);
}

TEST_F(SinkFileNode, EmptyInputs) {
  ASSERT_TRUE(write(Json::array(), {{"path", dir.str() + "/e.json"}, {"format", "json"}}).ok());
  // Without rows the file is still created, as a valid empty array.
  EXPECT_EQ(dir.read("e.json"), "[\n]\n");
  // The first run also sent a signal row, which would otherwise be counted below.
  sink().clear();
  ASSERT_TRUE(write(Json::array(), {{"path", dir.str() + "/f.csv"}, {"partition", "field"}, {"partitionField", "k"}}).ok());
  auto out = sink().rows_of("c");
  ASSERT_EQ(out.size(), 1u);
  // With partitions and no rows there is no partition to name, so no file is made. One signal row
  // still arrives, with an empty path, so later nodes have something to run on.
  EXPECT_EQ(text_field(out[0], "file_path"), "");
  EXPECT_EQ(files(), std::vector<std::string>{"e.json"});
}

TEST_F(SinkFileNode, AtMostAThousandPartitionsOpenAtOnce) {
  // The runner raises its soft open-file limit at start-up; the test process does the same.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each open partition holds a file descriptor, so a low soft limit would make the run fail
  // before it reaches the node's own limit.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  Json rows = Json::array();
  // The keys 0 to 999 give exactly 1000 partitions, the largest number accepted; the row added
  // later makes the 1001st.
  for (int i = 0; i < 1000; ++i) rows.push_back({{"k", i}});
  ASSERT_TRUE(write(rows, {{"path", dir.str() + "/a/k.csv"}, {"partition", "field"}, {"partitionField", "k"}}).ok());
  EXPECT_EQ(sink().rows_of("c").size(), 1000u);
  rows.push_back({{"k", "one more"}});
  auto r = write(rows, {{"path", dir.str() + "/b/k.csv"}, {"partition", "field"}, {"partitionField", "k"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().ends_with("sink_file s: more than 1000 partitions open at once: choose a field with fewer distinct values"))
      << r.error();
  // None of the files of the failed run is left, under its final name or a temporary one.
  EXPECT_FALSE(fs::exists(dir.path() / "b" / "k_1.csv"));
  // The folder itself remains, and this check would also find temporary files whose names the test
  // does not know.
  EXPECT_TRUE(fs::is_empty(dir.path() / "b"));
}

TEST_F(SinkFileNode, DatePartitionsAndReplay) {
  // The first time is already 2 May in UTC, the second uses a form that is not read as a date, and
  // the third has a space and no seconds.
  const Json rows = Json::array({{{"at", "2024-05-01T23:30:00-02:00"}, {"v", 1}},
                                 {{"at", "01/05/2024"}, {"v", 2}},
                                 {{"at", "2024-05-01 07:15"}, {"v", 3}}});
  ASSERT_TRUE(write(rows, {{"path", dir.str() + "/d-${partition}.jsonl"}, {"format", "jsonl"}, {"partition", "date"},
                           {"partitionTimestamp", "at"}, {"outputMode", "replay"}})
                  .ok());
  EXPECT_EQ(files(), (std::vector<std::string>{"d-2024-05-01.jsonl", "d-_unknown.jsonl"}));
  // The date is taken as written, in the value's own offset, so the first row belongs to 1 May
  // together with the third.
  EXPECT_EQ(dir.read("d-2024-05-01.jsonl"), "{\"at\":\"2024-05-01T23:30:00-02:00\",\"v\":1}\n{\"at\":\"2024-05-01 07:15\",\"v\":3}\n");
  auto out = sink().rows_of("c");
  // In replay mode the sink passes on its input rows, all three and in order, instead of one
  // signal for each of the two files. A row from the "_unknown" partition is passed on as well.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(int_field(out[2], "v"), 3);
  EXPECT_EQ(warnings(), std::vector<std::string>{"1 row(s) without a readable date in the partition field went to the '_unknown' partition"});
}

TEST_F(SinkFileNode, SizePartsCloseAtTheRowAfterTheLimit) {
  Json rows = Json::array();
  for (int i = 0; i < 5; ++i) rows.push_back({{"v", "0123456789"}});
  // About 0.00002 MiB = 20 bytes: the header and one row reach it.
  ASSERT_TRUE(write(rows, {{"path", dir.str() + "/s.csv"}, {"partition", "size"}, {"partitionMaxMb", "0.00002"}}).ok());
  // The limit is 0.00002 × 1048576, about 20.97 bytes. The header (2) and one row (11) make 13,
  // which is still below it, and the second row brings 24. The third row therefore opens the next
  // part, and five rows are split 2, 2 and 1.
  EXPECT_EQ(files(), (std::vector<std::string>{"s_1.csv", "s_2.csv", "s_3.csv"}));
  EXPECT_EQ(dir.read("s_1.csv"), "v\n0123456789\n0123456789\n");
}

TEST_F(SinkFileNode, NewModeAndSeqNeverReuseAName) {
  // Both names are taken before the runs, so each naming scheme has to step past an existing file.
  dir.write("r.csv", "old");
  dir.write("q_1.csv", "old");
  ASSERT_TRUE(write(Json::array({{{"v", 1}}}), {{"path", dir.str() + "/r.csv"}, {"mode", "new"}}).ok());
  ASSERT_TRUE(write(Json::array({{{"v", 1}}}), {{"path", dir.str() + "/q_${seq}.csv"}}).ok());
  EXPECT_EQ(dir.read("r.csv"), "old");
  // Mode "new" adds a number to the name only because r.csv exists. A ${seq} name is numbered from
  // the start and moves on from the taken 1 to 2.
  EXPECT_EQ(dir.read("r_1.csv"), "v\n1\n");
  EXPECT_EQ(dir.read("q_2.csv"), "v\n1\n");
  // The input is empty, so the refusal comes from the existing file alone and not from any row.
  auto r = write(Json::array(), {{"path", dir.str() + "/r.csv"}, {"mode", "error"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().ends_with(fmt::format("sink_file s: file '{}/r.csv' already exists (write mode 'error')", dir.str())))
      << r.error();
}

TEST_F(SinkFileNode, ExcelIsReadBack) {
  const std::string path = dir.str() + "/w.xlsx";
  ASSERT_TRUE(write(Json::array({{{"name", "a"}, {"n", 2}, {"ok", true}}, {{"name", "b"}, {"n", 2.5}, {"ok", false}}}),
                    {{"format", "excel"}, {"path", path}, {"sheetName", "Data"}})
                  .ok());
  // A separate library reads the workbook, so a mistake shared by writer and reader cannot hide.
  // repr() shows the cell types: 2 stays an integer, true is a boolean and not text, and the last
  // line tells whether the header is bold.
  const std::string script = dir.write("read.py",
                                       "import sys, openpyxl\n"
                                       "ws = openpyxl.load_workbook(sys.argv[1])['Data']\n"
                                       "for row in ws.iter_rows(values_only=True): print(repr(row))\n"
                                       "print(ws['A1'].font.b)\n");
  const std::string out_file = dir.str() + "/read.txt";
  // Error output goes into the same file, so when the script fails the message shows the reason.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' '{}' > '{}' 2>&1", script, path, out_file).c_str()), 0)
      << dir.read("read.txt");
  EXPECT_EQ(dir.read("read.txt"), "('name', 'n', 'ok')\n('a', 2, True)\n('b', 2.5, False)\nTrue\n");
}

TEST_F(SinkFileNode, PostWriteCommandGetsTheQuotedPath) {
  fs::create_directories(dir.path() / "it's a dir");
  // The path holds an apostrophe, spaces and a command substitution. Placed in the command without
  // proper quoting, it would break the shell syntax or run x.
  const std::string path = dir.str() + "/it's a dir/o $(x).csv";
  const std::string log = dir.str() + "/log.txt";
  ASSERT_TRUE(write(Json::array({{{"v", 1}}}),
                    {{"path", path}, {"postCommand", fmt::format("cat ${{file}} >> '{}'; printf '%s' \"$TQ_FILE\" >> '{}'; "
                                                                 "test -z \"$MONITOR_TOKEN\"", log, log)}})
                  .ok());
  // The log holds the file's content, read through the quoted ${file}, and then the raw path from
  // TQ_FILE. The command's last step, the test on MONITOR_TOKEN, sets its exit status, so a
  // non-empty token in its environment would have failed the run.
  EXPECT_EQ(dir.read("log.txt"), "v\n1\n" + path);
  sink().clear();
  // Writes 400 × 5 + 3 = 2003 bytes to the error output and then exits with 3.
  auto r = write(Json::array({{{"v", 1}}}),
                 {{"path", dir.str() + "/f.csv"}, {"postCommand", "i=0; while [ $i -lt 400 ]; do printf 'abcde' >&2; i=$((i+1)); done; printf 'END' >&2; exit 3"}});
  ASSERT_FALSE(r.ok());
  std::string noise;
  for (int i = 0; i < 400; ++i) noise += "abcde";
  noise += "END";
  // Only the last 500 characters are reported, so the end of a long output, where the cause
  // usually stands, survives: 497 of the repeated text and then END.
  EXPECT_TRUE(r.error().ends_with("sink_file s: post-write command failed (exit code: 3): " + noise.substr(noise.size() - 500)))
      << r.error();
  EXPECT_TRUE(sink().rows_of("c").empty());
  // A failed command does not take back the file, which was complete before the command started;
  // only the signal row is withheld.
  EXPECT_TRUE(fs::exists(dir.path() / "f.csv"));
}

TEST_F(SinkFileNode, CompletionWebhookPostsTheSummaryAndOnlyWarns) {
  httplib::Server server;
  // The handler sets these from the server's thread. The test reads the body only after the run
  // has returned, and by then the webhook has been answered.
  std::string body;
  int status = 200;
  server.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.status = status;
  });
  // Any free port will do, which lets tests run side by side.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = fmt::format("http://127.0.0.1:{}/hook", port);
  const std::string path = dir.str() + "/h.csv";
  ASSERT_TRUE(write(Json::array({{{"v", 1}}}), {{"path", path}, {"webhookUrl", url}}).ok());
  const Json got = Json::parse(body);
  EXPECT_EQ(got["status"], "ok");
  EXPECT_EQ(got["run_id"], run_id_);
  // The 4 bytes are the header and the row, each one character and a line feed.
  EXPECT_EQ(got["files"], Json::array({{{"file_path", path}, {"rows_written", 1}, {"bytes_written", 4}}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  // The order of the keys is checked too, which comparing the values one by one would not show.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "node", "run_id", "rows_written", "completed_at", "files"}));
  // From here on the listener answers with an error, yet the run must still succeed.
  status = 404;
  ASSERT_TRUE(write(Json::array({{{"v", 1}}}), {{"path", path}, {"webhookUrl", url}}).ok());
  // With the listener gone the third run cannot connect at all, which is a different warning from
  // that for a bad answer.
  server.stop();
  t.join();
  ASSERT_TRUE(write(Json::array({{{"v", 1}}}), {{"path", path}, {"webhookUrl", url}}).ok());
  auto w = warnings();
  // The first run, answered with 200, gives no warning.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "completion webhook answered 404 Not Found");
  EXPECT_EQ(w[1].rfind("completion webhook not sent: ", 0), 0u) << w[1];
  // The collector was not cleared, so there is one signal per run: trouble with the webhook does
  // not hold back the signal row.
  EXPECT_EQ(sink().rows_of("c").size(), 3u);
}

}  // namespace
}  // namespace velmora::engine::test
