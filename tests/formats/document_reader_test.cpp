/*
 * Reads small JSON, JSON Lines and XML files through the real reader and compares the rows and
 * error texts with fixed or recomputed expectations. A test writes its file to a temporary
 * directory, turns a props text into a spec, and hands both to read_all, which collects rows until
 * the reader ends, fails or is stopped. Rows delivered before a failure stay in the outcome, so
 * rows and error are checked side by side. The JSON Lines tests also read with a live Runtime,
 * where rows are made in chunks, and expect what a single thread gives.
 */
#include "formats/document_reader.h"

#include <gtest/gtest.h>

#include "file_reading_kit.h"
#include "plan/row_storage_pool.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace velmora::formats {
namespace {

using testing::read_all;
using testing::spec_from_props;
using V = std::vector<std::string>;

// Takes the first value of a row by position, so it suits formats whose first column is raw. A row
// without values would be indexed out of bounds.
V raw_texts(const testing::ReadOutcome& out) {
  V texts;
  for (const auto& row : out.rows) texts.push_back(plan::value_to_text(row.values[0]));
  return texts;
}

TEST(DocumentReading, JsonPathsAndStructure) {
  test::TempDir dir;
  std::string path = dir.write("d.json", R"({"data":{"items":[{"a":1},{"b":2},{"c":3}]},"n":5})");
  struct Case {
    const char* props;
    V raws;
    const char* error;
  };
  // The leading $ is optional, spaces around the path and the index are ignored, and the empty
  // step in $..n is passed over. Without jsonStructure "array" the selected array comes back as
  // one row; with it, its three elements give three rows. Indexes start at 0, so [1] picks
  // {"b":2}. Indexing the number n reports an index out of range rather than a type error.
  for (const Case& c : {
           Case{R"({"jsonPath":"$.data.items","jsonStructure":"array"})", {R"({"a":1})", R"({"b":2})", R"({"c":3})"}, ""},
           Case{R"({"jsonPath":"$.data.items"})", {R"([{"a":1},{"b":2},{"c":3}])"}, ""},
           Case{R"({"jsonPath":"data.items[1]"})", {R"({"b":2})"}, ""},
           Case{R"({"jsonPath":" $.data.items[ +2 ] "})", {R"({"c":3})"}, ""},
           Case{R"({"jsonPath":"$..n"})", {"5"}, ""},
           Case{R"({"jsonPath":"$.data.items[x]"})", {}, "JSON path '$.data.items[x]': bad index '[x]'"},
           Case{R"({"jsonPath":"$.data.items[7]"})", {}, "JSON path '$.data.items[7]': index 7 out of range"},
           Case{R"({"jsonPath":"$.data.items.a"})", {}, "JSON path '$.data.items.a': no 'a' key"},
           Case{R"({"jsonPath":"$.n[0]"})", {}, "JSON path '$.n[0]': index 0 out of range"},
       }) {
    auto out = read_all(path, spec_from_props(c.props, "json"));
    EXPECT_EQ(out.error, c.error) << c.props;
    // The failing cases list no raws, so a path that cannot be followed must deliver no row at
    // all.
    EXPECT_EQ(raw_texts(out), c.raws) << c.props;
  }
  auto rows = read_all(path, spec_from_props(R"({"jsonPath":"$.n"})", "json"));
  ASSERT_EQ(rows.rows.size(), 1u);
  // The same document arrives twice, as text in raw and as a Json value in content; show_row makes
  // the kinds visible, which a comparison of texts would not.
  EXPECT_EQ(testing::show_row(rows.rows[0]), "raw=String:5 | content=Json:5");
}

TEST(DocumentReading, JsonFailures) {
  test::TempDir dir;
  std::string bad = dir.write("bad.json", "{\"a\":");
  auto out = read_all(bad, spec_from_props("{}", "json"));
  // Just the start of the message is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(out.error.starts_with("'" + bad + "' is not valid JSON: ")) << out.error;
  auto missing = read_all(dir.str() + "/none.json", spec_from_props("{}", "json"));
  EXPECT_TRUE(missing.error.starts_with("cannot read '")) << missing.error;
  // The byte in the message is an offset from 0: the opening quote is byte 0 and the stray \xE9 is
  // byte 1.
  auto latin = read_all(dir.write("l.json", "\"\xE9\""), spec_from_props("{}", "json"));
  EXPECT_EQ(latin.error, "the file is not valid UTF-8 (byte 1): choose the right encoding in the panel");
}

TEST(DocumentReading, JsonLines) {
  test::TempDir dir;
  std::string path = dir.write("l.jsonl", "{\"a\" : 1}\n\n   \n42\n[1, 2]\n{broken\n\"late\"\n");
  auto out = read_all(path, spec_from_props("{}", "jsonl"));
  EXPECT_EQ(raw_texts(out), (V{R"({"a":1})", "42", "[1,2]"}));
  EXPECT_TRUE(out.error.starts_with("line 6 is not valid JSON: ")) << out.error;

  // A line of white space only (Unicode's, not just JSON's) is skipped; any other byte makes it
  // a line to read.
  struct Blank {
    const char* line;
    V raws;
    bool fails;  // at line 2
  };
  // Vertical tab, form feed, U+00A0 and U+3000 make a blank line, while \x1F and \x7F do not and
  // so fail as JSON. A space or tab before 7 is JSON's own white space, but U+00A0 before 7 is an
  // error. The last literal is split in two because a hex escape takes in every hex digit that
  // follows, so "\xA07" would be one oversized escape.
  const Blank blanks[] = {
      {" ", {"1", "2"}, false},          {"\t", {"1", "2"}, false},          {"\x0B\x0C", {"1", "2"}, false},
      {"\xC2\xA0", {"1", "2"}, false},   {"\xE3\x80\x80 \t", {"1", "2"}, false}, {" 7", {"1", "7", "2"}, false},
      {"\t7", {"1", "7", "2"}, false},    {"\x1F", {"1"}, true},              {"\x7F", {"1"}, true},
      {"\xC2\xA0" "7", {"1"}, true},
  };
  for (const Blank& b : blanks) {
    // PrintToString escapes the control bytes, so a failing case can be told apart in the test
    // log.
    SCOPED_TRACE(::testing::PrintToString(std::string(b.line)));
    auto lines = read_all(dir.write("b.jsonl", std::string("1\n") + b.line + "\n2\n"), spec_from_props("{}", "jsonl"));
    EXPECT_EQ(raw_texts(lines), b.raws);
    // The two checks together allow either the expected message or none; an error of another kind
    // would fail the second one.
    EXPECT_EQ(lines.error.starts_with("line 2 is not valid JSON: "), b.fails) << lines.error;
    EXPECT_EQ(lines.error.empty(), !b.fails) << lines.error;
  }

  auto skipped = read_all(path, spec_from_props(R"({"skipRows":4})", "ndjson"), 1);
  EXPECT_EQ(raw_texts(skipped), V{"[1,2]"});
  EXPECT_EQ(skipped.error, "");
}

// Lines kept as their raw text and lines written again must give the rows the document alone
// would: raw is the compact text of content, content the document the line holds.
TEST(DocumentReading, JsonLinesRawIsTheCompactFormOfContent) {
  // The samples sit where a shortcut from line text to raw could go wrong: inner spaces, a
  // repeated key, escapes that have a shorter form, integers just past the 64-bit ranges, negative
  // zero, and fractions and exponents that may be written differently.
  const V lines = {
      R"({"id":1,"name":"customer_0000001","city":"Milano","qty":3,"price":1.5})",
      R"({ "id": 2 , "tags": ["a", "b"] })",
      R"({"a":1,"b":2,"a":{"c":3}})",
      R"({"s":"q\"b\\s\/\n\u00e9\ud83d\ude00\u001F","t":"Zürich"})",
      R"({"n":[0,-0,18446744073709551615,18446744073709551616,-9223372036854775809,1.50,1e2,1e16,0.000001,-0.0]})",
      R"({"n":[9223372036854775807,-9223372036854775808,0.1,1.7976931348623157e308,5e-324,123.456e-2]})",
      R"({})", R"([])", R"([{},[{"x":[]}]])", "\"text\"", "12.0", "null", "true",
  };
  test::TempDir dir;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  const std::string path = dir.write("t.jsonl", text);
  // Rows are made in the lists of spent rows, which come back holding values of their own:
  // every value of a row is set whatever its list held, read alone or in chunks.
  auto fill_pool = [] {
    std::vector<std::vector<plan::Value>> none;
    plan::row_storage_pool().take(none, 0, 2);  // spent lists keep their first two values
    const auto schema = plan::build_row_schema({"x", "y"});
    std::vector<plan::Row> spent;
    // A thousand stale lists against thirteen lines leave plenty to reuse. The second value
    // alternates between string and integer, so leftovers of either kind are in the pool, and a
    // value the reader forgot to set would show up as a wrong text.
    for (int i = 0; i < 1000; ++i) {
      spent.emplace_back(schema, std::vector<plan::Value>{plan::Value::string("stale " + std::to_string(i)),
                                                          i % 2 ? plan::Value::integer(i) : plan::Value::string("x")});
    }
    plan::row_storage_pool().give_back(spent);
  };
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "in chunks" : "alone");
    // The pool is filled again for each round, so the chunked read also meets stale lists rather
    // than whatever the first round left.
    fill_pool();
    testing::ReadOutcome out;
    if (chunked) {
      // The runtime lives just for this read; out is declared outside the block because its rows
      // are examined after the runtime is gone.
      runtime::Runtime rt(2);
      out = read_all(path, spec_from_props("{}", "jsonl"));
    } else {
      out = read_all(path, spec_from_props("{}", "jsonl"));
    }
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.rows.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::vector<std::string> repeated;  // read by the pull reader
      auto expected = json::parse(lines[i], &repeated);
      ASSERT_TRUE(expected.ok()) << lines[i];
      const plan::Row& row = out.rows[i];
      ASSERT_EQ(row.values.size(), 2u);
      // The prefix "raw=String:" is 11 characters long. Checking it pins the kind, since for the
      // line null a Null value and the string "null" could otherwise be confused.
      EXPECT_EQ(testing::show_row(row).substr(0, 11), "raw=String:") << lines[i];
      EXPECT_EQ(plan::value_to_text(row.values[0]), json::to_compact(*expected)) << lines[i];
      EXPECT_EQ(json::to_compact(row.values[1].as_json()), json::to_compact(*expected)) << lines[i];
    }
  }
}

// With a runtime the rows are made in chunks on the blocking pool: the same rows, in the same
// order, the same failure at the same line and the same stops as one thread reading alone.
TEST(DocumentReading, JsonLinesReadInChunksAsInOneThread) {
  test::TempDir dir;
  // Lines padded to `pad` bytes end chunks by their size rather than their count.
  auto file = [&dir](const std::string& name, int lines, int bad_json, int bad_utf8, std::size_t pad = 0) {
    // Lines are numbered from 1, so passing 0 for bad_json or bad_utf8 means no such line. The
    // JSON fault is tested before the UTF-8 one, and both before the blank line at every multiple
    // of 97. With padding, neither blank nor UTF-8 faults are written.
    std::string text;
    for (int i = 1; i <= lines; ++i) {
      if (pad > 0 && i != bad_json) {
        text += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'x') + "\"}\n";
      } else if (i == bad_json) {
        text += "{\"n\":" + std::to_string(i) + ",}\n";
      } else if (i == bad_utf8) {
        text += "\"\xE9\"\n";
      } else if (i % 97 == 0) {
        text += "  \n";
      } else {
        text += i % 2 ? "{\"n\":" + std::to_string(i) + "}\n" : "[ " + std::to_string(i) + " ]\n";
      }
    }
    return dir.write(name, text);
  };
  // Several chunks of short lines, the failures in the third.
  const std::string whole = file("whole.jsonl", 4000, 0, 0);
  const std::string bad = file("bad.jsonl", 4000, 2700, 0);
  const std::string both = file("both.jsonl", 4000, 2700, 2600);
  const std::string long_lines = file("long.jsonl", 12, 9, 0, 300000);
  testing::expect_alike_with_runtime(
      {
          {whole, "{}", UINT64_MAX, SIZE_MAX, 3959, ""},
          {whole, R"({"skipRows":300})", UINT64_MAX, SIZE_MAX, 3662, ""},
          {bad, "{}", UINT64_MAX, SIZE_MAX, 2672, "line 2700 is not valid JSON: "},
          {both, "{}", UINT64_MAX, SIZE_MAX, 2573, "line 2600 is not valid UTF-8"},
          {bad, "{}", 2672, SIZE_MAX, 2672, ""},
          {bad, "{}", 300, SIZE_MAX, 300, ""},
          {bad, "{}", UINT64_MAX, 256, 256, ""},
          {bad, "{}", UINT64_MAX, 2100, 2100, ""},
          {bad, "{}", 0, SIZE_MAX, 0, ""},
          {long_lines, "{}", UINT64_MAX, SIZE_MAX, 8, "line 9 is not valid JSON: "},
          {dir.str() + "/none.jsonl", "{}", UINT64_MAX, SIZE_MAX, 0, "Cannot open '"},
      },
      "jsonl");
}

TEST(DocumentReading, XmlIsDeliveredWhole) {
  test::TempDir dir;
  // The text starts with a UTF-8 byte order mark, which must not reach the value, and its tags do
  // not match, which shows that the XML is passed on unparsed. The final line feed is kept.
  std::string path = dir.write("x.xml", "\xEF\xBB\xBF<a><b>not closed</a>\n");
  auto out = read_all(path, spec_from_props("{}", "xml"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.shown(), V{"content=String:<a><b>not closed</a>\n"});
  EXPECT_EQ(read_all(path, spec_from_props("{}", "xml"), 0).rows.size(), 0u);
}

}  // namespace
}  // namespace velmora::formats
