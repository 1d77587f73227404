#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"

namespace velmora::json {
namespace {

std::string error_of(std::string_view text) {
  auto doc = parse(text);
  return doc.ok() ? "<parsed>" : doc.error();
}

TEST(JsonReader, NumberModel) {
  auto doc = parse(R"([0, 18446744073709551615, -1, -9223372036854775808, -9223372036854775809,
                       18446744073709551616, 1.0, 1e2, -0, 5])");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const Json& a = *doc;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  ASSERT_TRUE(a[8].is_number_float());
  EXPECT_TRUE(std::signbit(a[8].get<double>()));
  EXPECT_TRUE(a[9].is_number_unsigned());
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto doc = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(to_compact(*doc), R"({"a":3,"b":2})");

  // Past the size where the reader indexes the members.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k39":"last"})";
  auto big = parse(text);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 40u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ((*big)["k3"], "again");
  EXPECT_EQ((*big)["k39"], "last");
  EXPECT_EQ(std::next(big->begin(), 3).key(), "k3");
}

TEST(JsonReader, ListsRepeatedMembersByPointer) {
  std::vector<std::string> repeated;
  auto doc = parse(R"({"a":[{"x":1,"x":2,"x":3}],"a/b~":{"k":0,"k":1},"a":[{"x":1,"x":2}]})", &repeated);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(to_compact(*doc), R"({"a":[{"x":2}],"a/b~":{"k":1}})");
  EXPECT_EQ(repeated, (std::vector<std::string>{"/a/0/x", "/a~1b~0/k", "/a"}));
  std::vector<std::string> none;
  ASSERT_TRUE(parse(R"([{"x":1},{"x":2}])", &none).ok());
  EXPECT_TRUE(none.empty());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(parse(nested(127)).ok());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string mixed(127, '[');
  mixed += '{';
  mixed.append(127, ']');
  EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')).ok());
  // Deep input far past the limit fails without exhausting the stack.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SyntaxErrorsCarryPositions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xEF\xBB\xBF{}", "byte order mark (U+FEFF) not allowed at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected value at line 1 column 4"},
      {"[\n  tru e]", "expected value at line 2 column 6"},
      {"'a'", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"[\xC3\xA9]", "expected value at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
  };
  for (auto [text, message] : cases) EXPECT_EQ(error_of(text), message) << testing::PrintToString(std::string(text));
}

TEST(JsonReader, AcceptsWhiteSpaceStringsAndEscapes) {
  auto doc = parse(" \t\r\n{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00 \xE2\x82\xAC\"} \n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["s"], "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC");
  EXPECT_EQ(parse("\"\\u0000\"")->get<std::string>(), std::string(1, '\0'));
}

}  // namespace
}  // namespace velmora::json
