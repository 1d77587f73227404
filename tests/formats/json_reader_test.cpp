#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>

#include "base/json.h"

namespace velmora::json {
namespace {

std::string parse_error_of(std::string_view text) {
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
  EXPECT_EQ(parse_error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string mixed(127, '[');
  mixed += '{';
  mixed.append(127, ']');
  EXPECT_EQ(parse_error_of(mixed), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')).ok());
  // Deep input far past the limit fails without exhausting the stack.
  EXPECT_EQ(parse_error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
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
  for (auto [text, message] : cases) EXPECT_EQ(parse_error_of(text), message) << ::testing::PrintToString(std::string(text));
}

TEST(JsonReader, AcceptsWhiteSpaceStringsAndEscapes) {
  auto doc = parse(" \t\r\n{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00 \xE2\x82\xAC\"} \n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["s"], "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC");
  EXPECT_EQ(parse("\"\\u0000\"")->get<std::string>(), std::string(1, '\0'));
}

// Texts the one-pass reader must read exactly as the pull reader does (parse with a list of
// repeated members always goes through the pull reader): the same document, member order and
// number kinds (the compact form tells them apart), or the same error at the same position.
std::vector<std::string> reader_cases() {
  std::vector<std::string> cases = {
      R"({"id":1,"name":"customer_0000001","city":"Milano","qty":3,"price":1.5})",
      " {\"a\" : [1 ,2] }\r\n",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1,"x":{"y":2}},"b":[{"k":1,"k":2}]})",
      R"({})", R"([])", R"({"a":{},"b":[],"c":[{}]})", R"([[],[[]],{"":""}])",
      R"({"s":"q\"b\\s\/n\n\t\b\f\r"})", R"({"s":"a\"b\\c\nd\te"})",
      R"("\u00e9\u0041\ud83d\ude00\u001f\u0000\uFFFF")",
      "{\"citt\xC3\xA0\":\"Z\xC3\xBCrich \xF0\x9F\x98\x80\",\"\x7F\":1}",
      "42", "-7", "\"x\"", "true", "false", "null", "[1,2]",
      "[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
      "9223372036854775807,9223372036854775808,00]",
      "[1.0,1.50,1e2,1E+2,1e-2,1.5e-7,0.00001,0.000001,1e16,1e15,123456789012345678,0.1,"
      "0.30000000000000004,1e-400,-0.0,0.0,2.5e-324,1.7976931348623157e308,100.0,-2.25,12345678901234567890.5]",
      "1e400", "-1e400", "1.", "-", "01", "1e", "1e+", "+1", ".5",
      "", "  ", "{", "[", "{\"a\"", "{\"a\":", "{\"a\":}", "[1,]", "{\"a\":1,}", "{,}", "[,1]",
      "[1 2]", "{\"a\" 1}", "{1:2}", "1 2", "[1]]", "\"abc", "tru", "nul", "nulx", "falsey",
      "\xEF\xBB\xBF{}", "\"\xC3\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"", "\"a\x01\"", "\"\\x\"", "\"\\u12G4\"",
      R"({"a":1,"\u0061":2})", R"({"\u00e9":1,"é":2,"\n":3})", "{\"a\xC3\":1}", "{\"a\x01\":1}", "{\"abc",
      R"({"a\"b":1,"a\"b":[2]})",
      "\"\\u12", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800\\", "\"\\", "[\xC3\xA9]",
  };
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  cases.push_back(big + "\"z\":null}");
  cases.push_back(std::string(127, '[') + std::string(127, ']'));
  cases.push_back(std::string(128, '[') + std::string(128, ']'));
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  cases.push_back(objects + "1" + std::string(128, '}'));
  cases.push_back(objects.substr(5) + "1" + std::string(127, '}'));
  // Strings of every length around the blocks of eight and sixteen bytes the reader looks at,
  // with a byte it must stop at in every place (escapes, control characters, multi-byte
  // sequences whole and cut short) or one it must not (DEL), and strings never closed.
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t k = 0; k < n; ++k)
      for (std::string_view special : {"\\\"", "\\\\", "\\n", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xC3", "\xF0\x9F\x98\x80"})
        cases.push_back("\"" + std::string(k, 'a') + std::string(special) + std::string(n - k - 1, 'b') + "\"");
    cases.push_back("\"" + std::string(n, 'a'));
    cases.push_back("[\"" + std::string(n, 'a') + "\",\"" + std::string(n, 'b') + "\"]");
  }
  return cases;
}

TEST(JsonReader, OnePassReaderAgreesWithThePullReader) {
  for (const std::string& text : reader_cases()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::vector<std::string> repeated;
    auto pulled = parse(text, &repeated);
    bool compact = true;
    auto direct = parse(text, compact);
    ASSERT_EQ(direct.ok(), pulled.ok()) << (direct.ok() ? pulled.error() : direct.error());
    if (!pulled.ok()) {
      EXPECT_EQ(direct.error(), pulled.error());
      EXPECT_FALSE(compact);
      continue;
    }
    const std::string written = to_compact(*pulled);
    EXPECT_EQ(to_compact(*direct), written);
    if (compact) {
      EXPECT_EQ(written, text);
    }
  }
}

// Objects are given room at the width the last object at their depth had: one read after
// another, wider and narrower than the last, with values past the room given (nested ones
// among them) and repeated keys before and after the members are indexed. The documents are
// the pull reader's and keep no more room than they hold.
TEST(JsonReader, ObjectsOfChangingWidthsReadOneAfterAnother) {
  auto object = [](int width, bool nested, bool repeat) {
    std::string text = "{";
    for (int i = 0; i < width; ++i) {
      text += "\"k" + std::to_string(i) + "\":";
      text += nested && i % 3 == 0 ? "{\"in\":[" + std::to_string(i) + ",{\"s\":\"v" + std::to_string(i) + "\"}]}"
                                   : "\"customer_" + std::to_string(i) + "_long_enough\"";
      text += ",";
    }
    if (repeat && width > 0) text += "\"k0\":\"again\",\"k" + std::to_string(width - 1) + "\":[\"last\"],";
    text += "\"end\":null}";
    return text;
  };
  const std::tuple<int, bool, bool> lines[] = {
      {5, false, false}, {5, false, false}, {40, true, false}, {3, true, true}, {300, true, false},
      {1, false, false}, {17, true, true}, {600, true, true}, {600, false, false}, {0, false, false},
  };
  for (auto [width, nested, repeat] : lines) {
    const std::string text = "[" + object(width, nested, repeat) + "," + object(width / 2, nested, repeat) + "]";
    SCOPED_TRACE(::testing::Message() << width << (nested ? " nested" : "") << (repeat ? " repeated" : ""));
    std::vector<std::string> repeated;
    auto pulled = parse(text, &repeated);
    bool compact = false;
    auto direct = parse(text, compact);
    ASSERT_TRUE(pulled.ok() && direct.ok());
    EXPECT_EQ(*direct, *pulled);
    EXPECT_EQ(to_compact(*direct), to_compact(*pulled));
    EXPECT_EQ(compact, !repeat && to_compact(*pulled) == text);
    // Room given for a wider object before is not kept by a narrower one.
    std::vector<const Json*> pending = {&*direct};
    while (!pending.empty()) {
      const Json* value = pending.back();
      pending.pop_back();
      if (value->is_object()) {
        const auto& members = value->get_ref<const Json::object_t&>();
        EXPECT_LE(members.capacity(), members.size() + 4);
      }
      for (const Json& inner : *value)
        if (inner.is_structured()) pending.push_back(&inner);
    }
  }
}

// Decimals the reader turns into doubles without the general conversion: every value is the
// one the conversion gives, bit for bit, at every count of digits around where it switches.
TEST(JsonReader, DecimalsAreTheCorrectlyRoundedDouble) {
  std::mt19937_64 random(29);
  std::vector<std::string> texts = {"0.0", "-0.0", "0.5", "-1.5", "0.1", "0.3", "999999999999999.9",
                                    "99999999999999.9", "0.00000000000001", "0.000000000000001",
                                    "9007199254740.993", "900719925474.0993", "123456789012345.0",
                                    "12345678901234.5", "1.00000000000001", "4.35", "0.29", "1.005"};
  for (int i = 0; i < 20000; ++i) {
    const std::size_t whole = 1 + random() % 10, fraction = 1 + random() % 10;
    std::string text = random() % 2 ? "-" : "";
    text += std::to_string(1 + random() % 9);
    for (std::size_t d = 1; d < whole; ++d) text += static_cast<char>('0' + random() % 10);
    text += '.';
    for (std::size_t d = 0; d < fraction; ++d) text += static_cast<char>('0' + random() % 10);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    bool compact = false;
    auto doc = parse("[" + text + "]", compact);
    ASSERT_TRUE(doc.ok() && (*doc)[0].is_number_float()) << text;
    const double got = (*doc)[0].get<double>();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

TEST(JsonReader, TellsWhenTheTextIsItsCompactForm) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"id":1,"name":"customer_0000001","city":"Milano","qty":3,"price":1.5})", true},
      {R"({"s":"a\"b\\c\nd\te\b\f\r","u":"Zürich","e":{},"l":[],"n":null,"t":true,"f":false})", true},
      {R"([0,-1,18446744073709551615,-9223372036854775808,0.5,100.0,-2.25,0.0,-0.0,1e+16,1.5e-7,0.00001])", true},
      {R"({"a" :1})", false},
      {" {}", false},
      {"{}\n", false},
      {R"({"a":1,"a":2})", false},
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u001f")", false},
      {"-0", false},
      {"1.50", false},
      {"1e2", false},
      {"0.000001", false},
      {"18446744073709551616", false},
      {"0.30000000000000004", true},
  };
  for (auto [text, expected] : cases) {
    bool compact = !expected;
    ASSERT_TRUE(parse(text, compact).ok()) << text;
    EXPECT_EQ(compact, expected) << text;
  }
  // Numbers in every layout: a text called compact is what the writer gives back.
  std::mt19937_64 random(17);
  auto digits = [&random](std::size_t most) {
    std::string d = std::to_string(random());
    return d.substr(0, 1 + random() % std::min(most, d.size()));
  };
  for (int i = 0; i < 40000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    text += random() % 3 ? digits(12) : "0";
    if (random() % 4) text += "." + std::string(random() % 4 ? 0 : random() % 7, '0') + digits(12);
    if (random() % 4 == 0) text += "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    bool compact = false;
    auto doc = parse(text, compact);
    ASSERT_TRUE(doc.ok()) << text;
    if (compact) {
      EXPECT_EQ(to_compact(*doc), text);
    }
    // The check that lets a holder keep a text takes a number exactly when the reader calls it
    // compact.
    EXPECT_EQ(is_plain_compact(text), compact) << text;
  }
}

// Records made of members that are each right or each slightly wrong: the check accepts exactly
// the texts the reader reads, calls compact, and whose object has at most 16 members under
// distinct plain keys; the members it notes are those of the document.
TEST(JsonReader, PlainCompactCheckAgreesWithTheReader) {
  const std::string_view values[] = {
      "0",        "-0",    "01",   "-1",      "123",  "1.5",   "1.50",  "0.0",  "-0.0", "0.00001", "0.000001", "1e5",
      "1.0",      "-2.25", "1.",   ".5",      "-",    "+1",    "2.5e3", "0.30000000000000004",     "123456789012345678",
      "1234567890123456789", "-123456789012345678", "12345678901234.5", "1234567890123456.5", "true", "tru",
      "false",    "null",  "nul",  "nulls",   "\"\"", "\"x\"", "\"a\\\"b\"", "\"Zürich\"", "\"\xff\"",
      "\"\xc3\"", "\"\x01\"", "\"\\/\"", "\"\\u0041\"", "\"unterminated", "{}", "[1,2]", "{\"x\":[{}]}",
      " 1",       "1 ",    "",     "[",       "\"a,b}\""};
  const std::string_view keys[] = {"a", "b", "cc", "d", "", "e\\n", "é"};
  std::mt19937_64 random(23);
  for (int i = 0; i < 30000; ++i) {
    std::string text = "{";
    bool plain_keys = true;
    const std::size_t members = random() % 19;
    for (std::size_t m = 0; m < members; ++m) {
      if (m) text += ',';
      // Mostly distinct keys, so that wide records are made too; now and then a repeat, an
      // escaped key or one past ASCII.
      const std::size_t k = random() % 8 ? random() % 5 : random() % 7;
      plain_keys = plain_keys && k < 5;
      text += "\"" + std::string(keys[k]) + (k < 5 && random() % 8 ? std::to_string(m) : "") + "\":";
      text += values[random() % std::size(values)];
    }
    text += "}";
    if (random() % 16 == 0) text.insert(random() % text.size(), random() % 2 ? " " : ",");
    if (random() % 32 == 0) text.resize(random() % text.size());
    SCOPED_TRACE(text);
    bool compact = false;
    auto doc = parse(text, compact);
    const bool expected = doc.ok() && compact && doc->is_object() && doc->size() <= 16 && plain_keys;
    PlainCompactMembers noted;
    ASSERT_EQ(is_plain_compact(text, noted), expected);
    if (!expected) continue;
    ASSERT_EQ(noted.count, doc->size());
    std::size_t m = 0;
    for (const auto& [key, value] : doc->items()) {
      const auto& [key_begin, value_begin, value_end] = noted.places[m++];
      EXPECT_EQ(text.substr(key_begin, value_begin - 2 - key_begin), key);
      EXPECT_EQ(text.substr(value_begin, value_end - value_begin), to_compact(value));
    }
  }
}

TEST(JsonReader, PlainCompactTextsAndTheirMembers) {
  std::string sixteen = "{", seventeen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  seventeen = sixteen + ",\"k16\":16}";
  sixteen += "}";
  const std::pair<std::string, bool> cases[] = {
      {R"({"id":1,"name":"customer_0000001","city":"Milano","qty":3,"price":1.5})", true},
      {R"({"s":"a\"b\\c}\n,d:\"","a":[1,{"b":"]"},[]],"ab":{"a":{}},"":null,"t":true,"f":false,"u":"Zürich"})", true},
      {R"({"n":-0.0,"m":18446744073709551615,"x":-9223372036854775808,"d":1e+16})", true},
      {R"([{"a":1},"b"])", true},
      {"\"text\"", true},
      {"12", true},
      {"{}", true},
      {sixteen, true},
      {seventeen, false},                // too wide to look members up by comparing keys
      {R"({"a\n":1})", false},          // a key with an escape
      {R"({"é":1})", false},             // a key past ASCII
      {R"({"a":{"b":1,"b":2}})", false},  // a repeated key, at any depth
      {R"({"a":1, "b":2})", false},
      {R"({"a":1,"b":2} )", false},
      {R"({"a":"\/"})", false},
      {R"({"a":1.50})", false},
      {R"({"a":1,})", false},
      {R"({"a":"\xff"})", false},
      {"{\"a\":\"\xff\"}", false},      // not UTF-8
      {std::string(128, '[') + std::string(128, ']'), false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    PlainCompactMembers members;
    EXPECT_EQ(is_plain_compact(text), accepted);
    ASSERT_EQ(is_plain_compact(text, members), accepted);
    if (!accepted) continue;
    auto doc = parse(text);
    ASSERT_TRUE(doc.ok());
    if (!doc->is_object()) {
      EXPECT_EQ(plain_compact_member(text, "a"), std::nullopt);
      continue;
    }
    ASSERT_TRUE(members.noted);
    ASSERT_EQ(members.count, doc->size());
    const std::span<const std::array<std::uint16_t, 3>> places(members.places.data(), members.count);
    // Every member is found by going over the text and by the noted places alike, as the
    // compact text of its value; a key that is only the start of another is not found.
    for (const auto& [key, value] : doc->items()) {
      EXPECT_EQ(plain_compact_member(text, key), to_compact(value)) << key;
      EXPECT_EQ(plain_compact_member(text, key, places), to_compact(value)) << key;
    }
    for (std::string_view absent : {"missing", "i", "pric", "qtyx", "k1 "}) {
      EXPECT_EQ(plain_compact_member(text, absent), std::nullopt) << absent;
      EXPECT_EQ(plain_compact_member(text, absent, places), std::nullopt) << absent;
    }
  }
}

}  // namespace
}  // namespace velmora::json
