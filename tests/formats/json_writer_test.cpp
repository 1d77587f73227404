#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace velmora::json {
namespace {

std::string control_escape(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
}

std::string canonical_of(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << (doc.ok() ? "" : doc.error());
  return doc.ok() ? to_canonical(*doc) : std::string();
}

TEST(CanonicalJson, NumberExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "1"},
      {"-1", "-1"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"1e16", "1e+16"},
      {"1e-6", "1e-6"},
      {"0.00001", "0.00001"},
      {"100000000000000000000", "1e+20"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"123.45", "123.45"},
      {"1e15", "1000000000000000.0"},
      {"0.001", "0.001"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5E+0", "-2.5"},
      {"1.2345678901234567890e300", "1.2345678901234568e+300"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"123456789012345.6", "123456789012345.6"},
      {"1e-400", "0.0"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(canonical_of(in), out) << in;
}

TEST(CanonicalJson, KeysSortedByBytesAtEveryDepth) {
  EXPECT_EQ(canonical_of(R"({"a":1,"B":2,"aa":3,"é":4})"), R"({"B":2,"a":1,"aa":3,"é":4})");
  EXPECT_EQ(canonical_of(R"([{"z":{"y":1,"x":[{"d":0,"c":0}]},"a":null}])"),
            R"([{"a":null,"z":{"x":[{"c":0,"d":0}],"y":1}}])");
  // U+FF5E sorts after U+10000 in UTF-8 byte order (the opposite of UTF-16 order).
  EXPECT_EQ(canonical_of("{\"\xF0\x90\x80\x80\":1,\"\xEF\xBD\x9E\":2}"),
            "{\"\xEF\xBD\x9E\":2,\"\xF0\x90\x80\x80\":1}");
  EXPECT_EQ(canonical_of(R"({ "k" : [ true , false , null , "s" ] , "e" : { } , "f" : [ ] })"),
            R"({"e":{},"f":[],"k":[true,false,null,"s"]})");
}

TEST(CanonicalJson, StringEscapes) {
  std::string out;
  write_string(std::string_view("\"\\\b\t\n\f\r\x01\x1F/\x7F\xC3\xA9\0", 14), out);
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7F\xC3\xA9\\u0000\"");
  EXPECT_EQ(canonical_of(R"(["\u001F","\/","\u00e9","\ud83d\ude00"])"),
            "[\"\\u001f\",\"/\",\"\xC3\xA9\",\"\xF0\x9F\x98\x80\"]");
}

// Plain stretches are skipped sixteen and eight bytes at a time: a byte to escape at any place
// in a block, or among bytes that differ from '"', '\\' and the controls only in their high
// bit, must still be found, and a text must come out whole at every length around a block's.
TEST(CanonicalJson, EscapesAtEveryPlaceOfAWord) {
  auto one_by_one = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += control_escape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // Around each special byte: plain ASCII, and bytes that look like specials but for the high bit.
  const char specials[] = {'"', '\\', '\0', '\x1F', '\n', '\x01'};
  const char fillers[] = {'a', '\xA2', '\xDC', '\x80', '\x9F', '\xFF', ' ', '!', '#', '[', ']', '\x7F'};
  for (char filler : fillers) {
    for (std::size_t length = 0; length <= 40; ++length) {
      const std::string plain(length, filler);
      std::string out = "keep";
      write_string(plain, out);
      EXPECT_EQ(out, "keep" + one_by_one(plain)) << "length " << length;
      for (std::size_t at = 0; at < length; ++at) {
        for (char special : specials) {
          std::string text = plain;
          text[at] = special;
          if (at + 3 < length) text[length - 1] = '"';  // a second one later in the text
          std::string written;
          write_string(text, written);
          EXPECT_EQ(written, one_by_one(text)) << "length " << length << ", at " << at;
        }
      }
    }
  }
  // Many bytes to escape in one block (a row shown as JSON): after each, the rest of the block
  // is still looked at, whatever the escape's length and however far the next one is.
  for (std::size_t gap = 0; gap <= 17; ++gap) {
    for (std::size_t length = 0; length <= 48; ++length) {
      for (std::size_t start = 0; start <= gap && start < 3; ++start) {
        std::string text(length, 'a');
        for (std::size_t at = start, k = 0; at < length; at += gap + 1, ++k) text[at] = specials[k % std::size(specials)];
        std::string written;
        write_string(text, written);
        EXPECT_EQ(written, one_by_one(text)) << "gap " << gap << ", length " << length << ", start " << start;
      }
    }
  }
}

TEST(JsonWriters, CompactKeepsOrderAndIndentedMatchesTheSavedForm) {
  auto doc = parse(R"({"keys":[{"b":1,"a":2.0}],"empty":[],"obj":{},"s":"x"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(to_compact(*doc), R"({"keys":[{"b":1,"a":2.0}],"empty":[],"obj":{},"s":"x"})");
  EXPECT_EQ(to_indented(*doc),
            "{\n"
            "  \"keys\": [\n"
            "    {\n"
            "      \"b\": 1,\n"
            "      \"a\": 2.0\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(to_indented(Json(5)), "5");
}

// A bounded write stops soon after the text passes the bound, inside a long list or inside a
// long string whose escapes make it six times its length; within the bound it is the whole text.
TEST(JsonWriters, CompactWithALimitStopsOncePastIt) {
  Json list = Json::array();
  for (int i = 0; i < 100000; ++i) list.push_back(i);
  const Json long_string = std::string(std::size_t{1} << 20, '\x01');
  for (const Json& doc : {list, Json::array({long_string}), Json{{"k", long_string}}}) {
    std::string out;
    write_compact(doc, out, 4096);
    EXPECT_GT(out.size(), 4096u);
    EXPECT_LT(out.size(), std::size_t{1} << 20);
    std::string whole;
    write_compact(doc, whole, to_compact(doc).size());
    EXPECT_EQ(whole, to_compact(doc));
  }
}

TEST(JsonWriters, NonFiniteDoublesAreWrittenAsNull) {
  std::string out;
  write_double(std::numeric_limits<double>::quiet_NaN(), out);
  out += ',';
  write_double(-std::numeric_limits<double>::infinity(), out);
  EXPECT_EQ(out, "null,null");
}

TEST(JsonWriters, DoublesReadBackExactly) {
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-5, 123456.789e10, 9007199254740993.0, 4.9406564584124654e-324,
                   2.2250738585072014e-308, 1e15 + 0.5, 1e-5, 9.999999999999999e15}) {
    std::string text;
    write_double(d, text);
    auto back = parse(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

}  // namespace
}  // namespace velmora::json
