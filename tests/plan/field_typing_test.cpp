/*
 * Checks how a field value is brought to a configured type. The steps are tested one by one first:
 * the type a transform implies, the change to the text, and the reading of text as a type.
 * apply_field_type is then tested with type and transform together on values of many kinds, and
 * row_to_json on whole rows. Results are compared as text of the form kind:value, which tells
 * Int:5 from Float:5.
 */
#include "plan/field_typing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/show_value.h"
#include "support/test_data.h"

namespace velmora::plan {
namespace {

using plan::Decimal;
using plan::Value;
using plan::ValueKind;

std::string show(const Value& v) { return testing::show_value(v); }

// Appends the type that could not be reached, so one string checks both the value that was kept
// and the reported failure.
std::string show(const plan::TypedValue& t) {
  return show(t.value) + (t.failed_type ? " failed " + std::string(*t.failed_type) : "");
}

Value str(const char* s) { return Value::string(s); }
using velmora::testing::dec;

TEST(FieldTyping, CastTransformsNameTheEffectiveType) {
  struct Case {
    const char* type;
    const char* transform;
    const char* effective;
  };
  // A cast transform overrides the declared type, so string with to_int means integer; note that
  // to_float means decimal, not float. Other transforms leave the type alone, and names are
  // matched with their case: TO_INT changes nothing.
  const Case cases[] = {
      {"string", "to_int", "integer"},   {"", "to_integer", "integer"},  {"float", "to_float", "decimal"},
      {"x", "to_decimal", "decimal"},    {"integer", "to_date", "date"}, {"", "to_bool", "boolean"},
      {"", "to_boolean", "boolean"},     {"number", "to_string", "string"},
      {"number", "trim", "number"},      {"Integer", "none", "Integer"}, {"float", "TO_INT", "float"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::resolve_transform_type(c.type, c.transform), c.effective) << c.transform;
}

TEST(FieldTyping, TextTransforms) {
  struct Case {
    const char* text;
    const char* transform;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"\u00a0 ab c\u3000\n", "trim", "ab c"},
      {"stra\u00dfe", "uppercase", "STRASSE"},
      {"\u0130STANBUL \u03a3\u039f\u03a3", "lowercase", "i\u0307stanbul \u03c3\u03bf\u03c2"},
      {"", "nullify_empty", std::nullopt},
      {" \t\u2003", "nullify_empty", std::nullopt},
      {" a ", "nullify_empty", " a "},
      {" a ", "none", " a "},
      {" a ", "", " a "},
      {" a ", "Trim", " a "},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::apply_text_transform(c.text, c.transform), c.out) << c.text << " " << c.transform;
}

TEST(FieldTyping, ParseTypedText) {
  struct Case {
    const char* text;
    const char* type;
    const char* out;  // nullptr: a failure
  };
  // The types differ in how they treat what does not fit. integer refuses a value past 64 bits,
  // while number falls back to Float for it. float accepts 1e400 as infinity and -1e-400 as minus
  // zero. object keeps text that is not JSON as a trimmed String, and date, datetime and unknown
  // types return trimmed text without a check, so 2024-02-30 passes.
  const Case cases[] = {
      // Blank text is Null, whatever the type.
      {"  ", "integer", "Null:"},
      {"", "boolean", "Null:"},
      {"\u00a0", "object", "Null:"},
      {" 42 ", "integer", "Int:42"},
      {"+7", "integer", "Int:7"},
      {"-9223372036854775808", "integer", "Int:-9223372036854775808"},
      {"9223372036854775808", "integer", nullptr},
      {"-", "integer", nullptr},
      {"4.5", "integer", nullptr},
      {"1e3", "integer", nullptr},
      {"1 000", "integer", nullptr},
      {"12", "number", "Int:12"},
      {"100000000000000000000", "number", "Float:100000000000000000000"},
      {"2.5", "number", "Float:2.5"},
      {"1,5", "number", nullptr},
      {"5.", "float", "Float:5"},
      {".5", "float", "Float:0.5"},
      {"+1.5E2", "float", "Float:150"},
      {"-Infinity", "float", "Float:-inf"},
      {"NaN", "float", "Float:NaN"},
      {"nan(1)", "float", nullptr},
      {"1e400", "float", "Float:inf"},
      {"-1e-400", "float", "Float:-0"},
      {"1,5", "float", nullptr},
      {"0x10", "float", nullptr},
      {"1_000.5", "decimal", "Decimal:1000.5"},
      {".25", "decimal", "Decimal:0.25"},
      {"1.5e3", "decimal", "Decimal:1500"},
      {"-0.050", "decimal", "Decimal:-0.050"},
      {"1,5", "decimal", nullptr},
      {"abc", "decimal", nullptr},
      {"S\u00ec", "boolean", "Bool:true"},
      {"YES", "boolean", "Bool:true"},
      {"T", "boolean", "Bool:true"},
      {" 1 ", "boolean", "Bool:true"},
      {"si", "boolean", "Bool:true"},
      {"No", "boolean", "Bool:false"},
      {"0", "boolean", "Bool:false"},
      {"F", "boolean", "Bool:false"},
      {"FALSE", "boolean", "Bool:false"},
      {"on", "boolean", nullptr},
      {"2", "boolean", nullptr},
      {" {\"b\":1,\"a\":[true]} ", "object", "Json:{\"b\":1,\"a\":[true]}"},
      {"42", "object", "Json:42"},
      {"null", "object", "Json:null"},
      {" plain words ", "object", "String:plain words"},
      {" 2024-02-30 ", "date", "String:2024-02-30"},
      {" x ", "datetime", "String:x"},
      {" x ", "string", "String:x"},
      {" x ", "no such type", "String:x"},
  };
  for (const auto& c : cases) {
    auto v = plan::parse_typed_text(c.text, c.type);
    // Both sides map a failure to <fails>, which keeps it apart from blank text, a success that
    // yields Null.
    EXPECT_EQ(v ? show(*v) : std::string("<fails>"), c.out ? c.out : "<fails>") << c.text << " as " << c.type;
  }
}

// A value that cannot be converted is kept, not lost: the result carries it together with the name
// of the type that failed. For text this is the form after the transform, so abc with uppercase
// fails as ABC.
TEST(FieldTyping, ApplyFieldTypeKeepRulesAndFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value in;
    const char* type;
    const char* transform;
    const char* out;  // show(plan::TypedValue)
  };
  // Whole numbers decide for integer: Float 5.0 becomes Int 5 and 4.5 fails, yet the text 12.0
  // fails as well, since text must be plain digits with an optional sign. Integer 1 becomes true
  // but 2 is no boolean. Blank text becomes Null under integer and boolean, while string keeps its
  // blanks unless nullify_empty is set. An unknown type without a text transform leaves the value
  // untouched, blanks included; with nullify_empty the text comes out trimmed. Uppercase on a Json
  // value works on its text, keys included, and gives a String.
  const Case cases[] = {
      // Null stays Null, with no failure, whatever is asked.
      {Value::null(), "integer", "nullify_empty", "Null:"},
      {Value::null(), "boolean", "to_int", "Null:"},
      {str("42"), "integer", "", "Int:42"},
      {str(" 42 "), "integer", "", "Int:42"},
      {str("-"), "integer", "", "String:- failed integer"},
      {str("4.5"), "integer", "", "String:4.5 failed integer"},
      {Value::floating(5.0), "integer", "", "Int:5"},
      {Value::floating(4.5), "integer", "", "Float:4.5 failed integer"},
      {Value::boolean(true), "integer", "", "Bool:true failed integer"},
      {str("100000000000000000000"), "number", "", "Float:100000000000000000000"},
      {str("12345678901234567890"), "integer", "", "String:12345678901234567890 failed integer"},
      {str("1,5"), "number", "", "String:1,5 failed number"},
      {str("1,5"), "float", "", "String:1,5 failed float"},
      {str("1,5"), "decimal", "", "String:1,5 failed decimal"},
      {str("1_000.5"), "decimal", "", "Decimal:1000.5"},
      {str("1.5e3"), "decimal", "", "Decimal:1500"},
      // Kinds the type already holds are kept as they are.
      {Value::integer(7), "number", "", "Int:7"},
      {Value::floating(nan), "number", "", "Float:NaN"},
      {dec("1.50"), "number", "", "Decimal:1.50"},
      {dec("1.50"), "decimal", "", "Decimal:1.50"},
      {Value::date("2024-01-31"), "date", "", "Date:2024-01-31"},
      {Value::date_time("2024-01-31 10:00:00"), "datetime", "", "DateTime:2024-01-31 10:00:00"},
      {Value::boolean(false), "boolean", "", "Bool:false"},
      {Value::json(json::Json::array({1, 2})), "object", "", "Json:[1,2]"},
      // A Float under "float" goes through its text and comes out the same.
      {Value::floating(2.5), "float", "", "Float:2.5"},
      {Value::floating(-0.0), "float", "", "Float:-0"},
      {Value::integer(3), "float", "", "Float:3"},
      // Cast transforms.
      {Value::integer(7), "", "to_float", "Decimal:7"},
      {Value::integer(7), "integer", "to_string", "String:7"},
      {str("12.0"), "string", "to_int", "String:12.0 failed integer"},
      {str("yes"), "string", "to_bool", "Bool:true"},
      {str(" 2024-01-31 "), "", "to_date", "String:2024-01-31"},
      // Booleans.
      {str("S\u00ec"), "boolean", "", "Bool:true"},
      {str("No"), "boolean", "", "Bool:false"},
      {str("on"), "boolean", "", "String:on failed boolean"},
      {Value::integer(2), "boolean", "", "Int:2 failed boolean"},
      {Value::integer(1), "boolean", "", "Bool:true"},
      // Date and string types make no Date and do no calendar check.
      {str("2024-01-31"), "date", "", "String:2024-01-31"},
      {str(" 2024-01-31 "), "date", "", "String:2024-01-31"},
      {Value::integer(5), "date", "", "String:5"},
      {str("{\"a\":1}"), "object", "", "Json:{\"a\":1}"},
      {str("plain words"), "object", "", "String:plain words"},
      // Blank texts.
      {str("   "), "integer", "", "Null:"},
      {str("   "), "string", "", "String:   "},
      {str("   "), "string", "nullify_empty", "Null:"},
      {str(" "), "boolean", "trim", "Null:"},
      // Text transforms: the converted text is trimmed; on failure the transformed text stays.
      {str(" abc "), "string", "uppercase", "String:ABC"},
      {str(" abc "), "unknown", "nullify_empty", "String:abc"},
      {str("abc"), "integer", "uppercase", "String:ABC failed integer"},
      {str(" x1 "), "integer", "trim", "String:x1 failed integer"},
      {Value::integer(5), "string", "uppercase", "String:5"},
      {str(" 42 "), "integer", "nullify_empty", "Int:42"},
      {Value::json(json::Json::object({{"k", "v"}})), "string", "uppercase", "String:{\"K\":\"V\"}"},
      // Unknown types with no text transform keep every value.
      {Value::json(json::Json::array({1, "a"})), "", "", "Json:[1,\"a\"]"},
      {str(" x "), "Integer", "", "String: x "},
      {Value::floating(1.5), "text", "none", "Float:1.5"},
  };
  // Comparing shown text also covers NaN, which does not equal itself, and minus zero, which
  // equals plain zero.
  for (const auto& c : cases)
    EXPECT_EQ(show(plan::apply_field_type(c.in, c.type, c.transform)), c.out)
        << show(c.in) << " type '" << c.type << "' transform '" << c.transform << "'";
}

TEST(FieldTyping, RowToJsonSortsNamesByBytesAndKeepsFirstOfARepeatedName) {
  // Bytes order the names as B, a, ab, b, é, since capitals come before small letters and the
  // UTF-8 bytes of é after both. The first a holds NaN, which JSON cannot express, so it becomes
  // null; the later a with 99 is dropped. The decimal 12 is written as 12.0.
  plan::Row row(plan::build_row_schema({"b", "a", "B", "\xc3\xa9", "ab", "a"}),
                {Value::integer(1), Value::floating(std::nan("")), dec("12"), str("e"),
                 Value::date("2024-01-31"), Value::integer(99)});
  EXPECT_EQ(json::to_compact(plan::row_to_json(row)), R"({"B":12.0,"a":null,"ab":"2024-01-31","b":1,"é":"e"})");

  // Sorting applies to the row's own names: m comes before z, while the object inside z keeps y
  // before x. Infinity becomes null, like NaN.
  plan::Row nested(plan::build_row_schema({"z", "m"}),
                   {Value::json(json::Json::object({{"y", 1}, {"x", 2}})), Value::floating(-INFINITY)});
  EXPECT_EQ(json::to_compact(plan::row_to_json(nested)), R"({"m":null,"z":{"y":1,"x":2}})");
  EXPECT_EQ(json::to_compact(plan::row_to_json(plan::new_empty_row())), "{}");
}

}  // namespace
}  // namespace velmora::plan
