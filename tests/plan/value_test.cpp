/*
 * Checks how a Value is built from JSON, written as text or JSON, compared, and copied or moved.
 * Many tests hold two routes to the same result against each other: direct writing against writing
 * the converted document, and a value read from kept text against one read from the parsed
 * document. That matters because a JSON value may hold its text and parse it on demand, and
 * neither callers nor copies on other threads may notice the difference.
 */
#include "plan/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/test_data.h"

namespace velmora::plan {
namespace {

using velmora::testing::dec;

using velmora::testing::doc;

// Rows hold many values, so a variant that pushes the size past 40 bytes fails here.
TEST(Value, StaysSmall) { EXPECT_LE(sizeof(Value), 40u); }

TEST(Value, LaneVariablesTryTheVariantsInOrder) {
  struct Case {
    const char* json;
    ValueKind kind;
    const char* text;
  };
  // An unquoted number becomes Int if it fits 64 signed bits, else Float: 18446744073709551615
  // does not fit and rounds to the double 18446744073709551616. A quoted text is tried as Decimal
  // and stays String if that fails, as with a leading blank or with 32 nines, which exceed the
  // 96-bit range of a decimal. Decimals keep their scale, so "5.50" is not shortened.
  const Case cases[] = {
      {"5", ValueKind::Int, "5"},
      {"-9223372036854775808", ValueKind::Int, "-9223372036854775808"},
      {"5.0", ValueKind::Float, "5"},
      {"18446744073709551615", ValueKind::Float, "18446744073709551616"},
      {"\"5\"", ValueKind::Decimal, "5"},
      {"\"5.50\"", ValueKind::Decimal, "5.50"},
      {"\"007\"", ValueKind::Decimal, "7"},
      {"\"1_000\"", ValueKind::Decimal, "1000"},
      {"\"1e3\"", ValueKind::Decimal, "1000"},
      {"\"abc\"", ValueKind::String, "abc"},
      {"\"2024-01-31\"", ValueKind::String, "2024-01-31"},
      {"\" 5\"", ValueKind::String, " 5"},
      {"\"NaN\"", ValueKind::String, "NaN"},
      {"\"99999999999999999999999999999999\"", ValueKind::String, "99999999999999999999999999999999"},
      {"null", ValueKind::Null, ""},
      {"true", ValueKind::Bool, "true"},
      {"[1,{\"b\":2.5}]", ValueKind::Json, "[1,{\"b\":2.5}]"},
      {"{}", ValueKind::Json, "{}"},
  };
  for (const auto& c : cases) {
    Value v = lane_variable_from_json(doc(c.json));
    EXPECT_EQ(v.kind(), c.kind) << c.json;
    EXPECT_EQ(value_to_text(v), c.text) << c.json;
  }
}

TEST(Value, TextOfEachVariant) {
  struct Case {
    Value v;
    const char* text;
  };
  // A Float is written without an exponent and without a trailing .0, so 1.0 gives 1 and 1e21
  // gives all its digits. The same numbers inside a JSON value follow JSON writing instead: 1.0
  // stays 1.0 and 1e16 becomes 1e+16. The document also keeps its member order, b before a.
  const Case cases[] = {
      {Value::null(), ""},
      {Value::boolean(false), "false"},
      {Value::integer(-42), "-42"},
      {Value::floating(1.0), "1"},
      {Value::floating(2.5), "2.5"},
      {Value::floating(0.1), "0.1"},
      {Value::floating(-0.0), "-0"},
      {Value::floating(1e21), "1000000000000000000000"},
      {Value::floating(std::nan("")), "NaN"},
      {Value::floating(-INFINITY), "-inf"},
      {dec("0.05"), "0.05"},
      {dec("1.50"), "1.50"},
      {dec("-3"), "-3"},
      {Value::date("2024-01-31"), "2024-01-31"},
      {Value::date_time("2024-01-31 10:00:00"), "2024-01-31 10:00:00"},
      {Value::json(doc("{\"b\":1e16,\"a\":[0.00001,\"x\\n\"]}")), "{\"b\":1e+16,\"a\":[0.00001,\"x\\n\"]}"},
      {Value::json(json::Json(1.0)), "1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_text(c.v), c.text);
}

// Maps the ordering to -1, 0 or 1, so that the expected result of a swapped comparison is simply
// the negated number.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(Value, CompareOrdersAcrossKinds) {
  const double nan = std::nan("");
  struct Case {
    Value a;
    Value b;
    int expected;
  };
  // Null is greater than other values, here even against a number. Two values that read as numbers
  // compare as numbers, so the text "10" is above "9". Int and Decimal compare exactly, but a
  // Float on either side brings both to doubles, where 9007199254740993 and 9007199254740992
  // coincide. NaN equals any number it meets, even when spelled as text. If one side is no number,
  // the texts are compared byte by byte.
  const Case cases[] = {
      {Value::integer(2), dec("2.00"), 0},
      {dec("-0.5"), Value::integer(0), -1},
      {Value::string("10"), Value::string("9"), 1},
      {Value::string("abc"), Value::integer(1), 1},
      {Value::null(), Value::integer(INT64_MIN), 1},
      {Value::integer(5), Value::null(), -1},
      {Value::floating(nan), Value::integer(7), 0},
      {Value::string("nan"), Value::floating(-1e300), 0},
      {Value::boolean(true), Value::boolean(false), 1},
      {Value::integer(9007199254740993), Value::integer(9007199254740992), 1},
      {Value::integer(9007199254740993), Value::floating(9007199254740992.0), 0},
      {dec("9007199254740993"), Value::integer(9007199254740992), 1},
      {Value::string("1e2"), Value::floating(99.5), 1},
      {Value::string(" 5"), Value::integer(4), -1},  // not numeric: " " sorts before "4"
      {Value::date("2024-01-31"), Value::date("2023-12-31"), 1},
      {Value::string("\xC3\xA9"), Value::string("z"), 1},  // bytes, unsigned
      {Value::string("ab"), Value::string("abc"), -1},
      {Value::json(doc("[1]")), Value::string("[2]"), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_values(c.a, c.b)), c.expected) << value_to_text(c.a) << " vs " << value_to_text(c.b);
    // Swapping the sides must flip the sign, or a sort could give an order that depends on which
    // value came first.
    EXPECT_EQ(sign(compare_values(c.b, c.a)), -c.expected) << value_to_text(c.b) << " vs " << value_to_text(c.a);
  }
  Value null_value;
  // A null pointer ranks like a Null value, so a missing field and an empty one tie, and both are
  // greater than 1.
  EXPECT_EQ(sign(compare_values(&null_value, nullptr)), 0);
  EXPECT_EQ(sign(compare_values(nullptr, &null_value)), 0);
  Value one = Value::integer(1);
  EXPECT_EQ(sign(compare_values(nullptr, &one)), 1);
}

TEST(Value, ConvertsToJson) {
  // A Decimal becomes a JSON double, which loses its scale: 12 is written 12.0 and -0.10 is
  // written -0.1. NaN and infinity have no JSON number and turn into null. Integers from zero up
  // are stored as unsigned, which matters to code that tests the number's type.
  EXPECT_EQ(json::to_compact(value_to_json(dec("12"))), "12.0");
  EXPECT_EQ(json::to_compact(value_to_json(dec("-0.10"))), "-0.1");
  EXPECT_TRUE(value_to_json(dec("12")).is_number_float());
  EXPECT_TRUE(value_to_json(Value::floating(std::nan(""))).is_null());
  EXPECT_TRUE(value_to_json(Value::floating(INFINITY)).is_null());
  EXPECT_EQ(value_to_json(Value::date("2024-01-31")), json::Json("2024-01-31"));
  EXPECT_TRUE(value_to_json(Value::integer(3)).is_number_unsigned());
  EXPECT_EQ(value_to_json(Value::integer(-3)), json::Json(-3));
  EXPECT_EQ(value_to_json(Value::json(doc("{\"a\":[1]}"))), doc("{\"a\":[1]}"));
}

TEST(Value, WritesJsonTextLikeItsDocument) {
  const Value values[] = {Value::null(),
                          Value::boolean(true),
                          Value::integer(INT64_MIN),
                          Value::integer(42),
                          Value::floating(-0.0),
                          Value::floating(1e16),
                          Value::floating(0.00001),
                          Value::floating(std::nan("")),
                          Value::floating(-INFINITY),
                          dec("12"),
                          dec("-0.10"),
                          dec("79228162514264337593543950335"),
                          Value::string("q\"\\\n\x01\xC3\xA9"),
                          Value::date("2024-01-31"),
                          Value::date_time("2024-01-31T10:00:00+02:00"),
                          Value::json(doc(R"({"b":[1,2.5,null],"a":"x"})"))};
  // The direct writer must match the text of the converted document byte for byte. The values
  // cover where the two could part: the sign of -0.0, exponents, numbers without a JSON form, a
  // decimal with more digits than a double holds, and characters that need escaping. The text
  // starts empty each time because append_value_json adds to what is there.
  for (const auto& v : values) {
    std::string text;
    append_value_json(v, text);
    EXPECT_EQ(text, json::to_compact(value_to_json(v))) << value_to_text(v);
  }
}

TEST(Value, ConvertsFromJson) {
  struct Case {
    const char* json;
    Value expected;
  };
  // One past INT64_MAX becomes Float, and so does -0, since an integer has no negative zero.
  // Quoted numbers stay String here, unlike in lane_variable_from_json, which turns "5" into a
  // Decimal.
  const Case cases[] = {
      {"9223372036854775808", Value::floating(9223372036854775808.0)},
      {"9223372036854775807", Value::integer(INT64_MAX)},
      {"-1", Value::integer(-1)},
      {"-0", Value::floating(-0.0)},
      {"2.5", Value::floating(2.5)},
      {"\"5\"", Value::string("5")},
      {"false", Value::boolean(false)},
      {"null", Value::null()},
      {"{}", Value::json(json::Json::object())},
      {"[1,{\"a\":\"b\"}]", Value::json(doc("[1,{\"a\":\"b\"}]"))},
      {"18446744073709551615", Value::floating(18446744073709551615.0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_from_json(doc(c.json)), c.expected) << c.json;
    // Read in place, the document stays as it was.
    const json::Json kept = doc(c.json);
    EXPECT_EQ(value_of_json(kept), c.expected) << c.json;
    EXPECT_EQ(kept, doc(c.json)) << c.json;
  }
}

// A number, text or literal read from a kept text is the value its document's member gives:
// same kind, same text, and for doubles the same bits.
TEST(Value, ReadsKeptTextsAsTheirDocuments) {
  // ASSERT leaves just this lambda, not the test, so the later texts are still tried. The kind is
  // compared first because as_float is meant for a Float. Doubles are compared by bits: with == a
  // lost sign would pass, as -0.0 equals 0.0.
  auto expect_same = [](std::string_view text) {
    SCOPED_TRACE(text);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok());
    const Value expected = value_of_json(*parsed);
    const Value got = value_of_plain_compact(text);
    ASSERT_EQ(got.kind(), expected.kind());
    EXPECT_EQ(value_to_text(got), value_to_text(expected));
    if (got.kind() == ValueKind::Float) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.as_float()), std::bit_cast<std::uint64_t>(expected.as_float()));
    }
  };
  // The numbers sit on both sides of limits: the largest and smallest 64-bit integers and the one
  // just above, then fractions of 15 and 17 digits, then exponents. One document has a closing
  // brace inside a string, which must not be taken for the end of the object.
  for (std::string_view text : {"0", "-1", "7", "123456789012345678", "-123456789012345678", "1234567890123456789",
                                "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                "18446744073709551615", "-0.0", "0.5", "-2.25", "1.5", "0.1", "123456789012.345",
                                "1234567890123.4567", "1e+16", "1.5e-7", "1.7976931348623157e308", "true", "false",
                                "null", R"("")", R"("Zürich")", R"("a\"b\\c\n\u001f")", R"({"a":[1,"}"]})", "[]"}) {
    expect_same(text);
  }
  std::mt19937_64 random(5);
  // Builds numbers of up to 12 digits before the point and, in about two of three cases, up to 8
  // after it. That can make 20 digits, more than a double can tell apart, so rounding is tested
  // too. Texts that is_plain_compact refuses are passed over.
  for (int i = 0; i < 20000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    text += std::to_string(random() % 1000000000000);
    if (random() % 3) text += "." + std::to_string(random() % 100000000);
    if (json::is_plain_compact(text)) expect_same(text);
  }
}

TEST(Value, DocumentsKeptAsTheirTextActAsTheirDocuments) {
  for (std::string_view text : {R"({"id":1,"name":"customer_0000001","qty":3,"price":1.5,"tags":["a","}"]})",
                                R"([1,{"a":"b"},null])", R"("text")", "{}", "2.5"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json::is_plain_compact(text));
    json::PlainCompactMembers members;
    ASSERT_TRUE(json::is_plain_compact(text, members));
    const Value tree = Value::json(doc(text));
    // Two kept forms are checked, one that has just the text and one that also gets the members
    // found while checking it. Both must behave like the parsed tree.
    for (const Value& kept : {Value::json_of_plain_compact(text), Value::json_of_plain_compact(text, &members)}) {
      EXPECT_EQ(value_to_text(kept), value_to_text(tree));
      std::string a, b;
      append_value_json(kept, a);
      append_value_json(tree, b);
      EXPECT_EQ(a, b);
      // Both outputs start with the two bytes of "ab", so prefix and text together are text.size()
      // + 2 bytes long. The limits lie below, at and just above that length, and at 0 and 2, where
      // the prefix already reaches or passes the limit. The two forms must stop at the same byte.
      for (std::size_t limit : {std::size_t{0}, std::size_t{2}, std::size_t{5}, text.size(), text.size() + 1,
                                text.size() + 2, text.size() + 3}) {
        std::string x = "ab", y = "ab";
        append_value_json(kept, x, limit);
        append_value_json(tree, y, limit);
        EXPECT_EQ(x, y) << limit;
        x = y = "ab";
        append_value_text(kept, x, limit);
        append_value_text(tree, y, limit);
        EXPECT_EQ(x, y) << limit;
      }
      // Size and depth must not depend on whether the document has been parsed, or the same data
      // would be measured differently.
      EXPECT_EQ(value_weight(kept).bytes, value_weight(tree).bytes);
      EXPECT_EQ(value_weight(kept).depth, value_weight(tree).depth);
      EXPECT_EQ(kept, tree);
      EXPECT_EQ(json::to_compact(kept.as_json()), text);
    }
  }
  // Copies on several threads need the document at once: it is read once, and every thread
  // gets that one document.
  const Value kept = Value::json_of_plain_compact(R"({"a":[1,2,3],"b":{"c":"d"}})");
  // Sized before the threads start, so the vector does not move, and each thread writes its own
  // slot; no lock is needed.
  std::vector<const json::Json*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread gets its own copy of the value, made when the lambda is built. The copy ends
    // with the thread, so the address stored remains good because kept holds the same document.
    threads.emplace_back([&seen, i, copy = kept] { seen[i] = &copy.as_json(); });
  }
  // Joining first makes the threads' writes to seen visible to the checks below.
  for (auto& t : threads) t.join();
  for (const json::Json* d : seen) EXPECT_EQ(d, &kept.as_json());
  EXPECT_EQ(kept.as_json(), doc(R"({"a":[1,2,3],"b":{"c":"d"}})"));
}

TEST(Value, CopiesShareNothingObservable) {
  Value a = Value::json(doc("{\"k\":1}"));
  Value b = a;
  a = Value::string("changed");
  EXPECT_EQ(value_to_text(b), "{\"k\":1}");
  // Equality looks at the scale of a decimal, so 1.5 and 1.50 differ here, although compare_values
  // ranks 2 and 2.00 as equal.
  EXPECT_NE(Value::decimal(*Decimal::parse("1.5")), Value::decimal(*Decimal::parse("1.50")));
}

// Values are copied, moved and overwritten by values of every other kind; texts long enough to
// live on the heap, and documents, must come through whole and be released once.
TEST(Value, CopiesMovesAndAssignmentsAcrossEveryKind) {
  const std::vector<Value> samples = {
      Value(),
      Value::boolean(true),
      Value::integer(-7),
      Value::floating(2.5),
      dec("-12.340"),
      Value::string("short"),
      Value::string(std::string(100, 'x')),
      Value::date("2026-12-15"),
      Value::date_time("2026-12-15T10:00:00.123456789+01:00 with a long tail"),
      Value::json(doc("{\"k\":[1,2,3]}")),
  };
  for (const Value& a : samples) {
    SCOPED_TRACE(value_to_text(a));
    Value copied(a);
    EXPECT_EQ(copied, a);
    Value moved(std::move(copied));
    EXPECT_EQ(moved, a);
    // Each of the ten samples overwrites each of the ten, once by copy and once by move. The
    // target is set back to b between the two; otherwise the move would just replace a value of
    // the same kind and the change of kind would go untested.
    for (const Value& b : samples) {
      Value target = b;
      target = a;
      EXPECT_EQ(target, a);
      Value source = a;
      target = b;
      target = std::move(source);
      EXPECT_EQ(target, a);
    }
    Value same = a;
    // Self-assignment, by copy and by move, must leave the value whole. An assignment that
    // released the old content before taking the new would lose the long text or the document
    // here.
    same = *&same;
    EXPECT_EQ(same, a);
    same = std::move(*&same);
    EXPECT_EQ(same, a);
  }
}

}  // namespace
}  // namespace velmora::plan
