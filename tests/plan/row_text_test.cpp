/*
 * Renders rows and single fields as text and checks the result against literal strings, with one
 * table of cases per output: a JSON object, a CSV field and an XML element name. Only the JSON
 * cases need a row; they share the one that sample_row builds and vary the requested names and the
 * indent width.
 */
#include "plan/row_text.h"

#include <gtest/gtest.h>

namespace velmora::plan {
namespace {

// There is no field x, so asking for it shows an absent name written as null. The nested value in
// o shows that indentation carries on inside a field: at width 3 its z member sits nine spaces
// deep.
Row sample_row() {
  Row row;
  put_row_field(row, "a", Value::integer(1));
  put_row_field(row, "b", Value::json(*json::parse("[1,2]")));
  put_row_field(row, "q\"\\", Value::string("x"));
  put_row_field(row, "d", Value::decimal(*Decimal::parse("12")));
  put_row_field(row, "o", Value::json(*json::parse(R"({"k":{"z":[]},"e":{}})")));
  return row;
}

TEST(RowText, FormatsRowAsJsonObject) {
  struct Case {
    std::vector<std::string> names;
    unsigned width;
    const char* expected;
  };
  // The names pick and order the members, so a name asked for twice is written twice.
  const Case cases[] = {
      {{"a", "x", "b"}, 0, R"({"a":1,"x":null,"b":[1,2]})"},
      {{"a", "a"}, 0, R"({"a":1,"a":1})"},
      {{"q\"\\", "d"}, 0, R"({"q\"\\":"x","d":12.0})"},
      {{}, 0, "{}"},
      {{}, 2, "{}"},
      {{"a", "b"}, 2, "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {{"o"}, 3, "{\n   \"o\": {\n      \"k\": {\n         \"z\": []\n      },\n      \"e\": {}\n   }\n}"},
      {{"x"}, 1, "{\n \"x\": null\n}"},
  };
  Row row = sample_row();
  for (const auto& c : cases) EXPECT_EQ(format_row_json_object(row, c.names, c.width), c.expected);
}

TEST(RowText, QuotesCsvFieldsOnlyWhenNeeded) {
  struct Case {
    const char* text;
    char32_t delimiter;
    char32_t quote;
    const char* expected;
  };
  // A quote inside a quoted field is doubled. The comma in the first case stays bare because the
  // delimiter there is a semicolon.
  const Case cases[] = {
      {"a,b", ';', '"', "a,b"},
      {"a;b", ';', '"', "\"a;b\""},
      {"say \"hi\"", ',', '"', "\"say \"\"hi\"\"\""},
      {"cr\ronly", ',', '"', "\"cr\ronly\""},
      {"lf\n", ',', '"', "\"lf\n\""},
      {"", ',', '"', ""},
      {"x\xC2\xA7y", U'\u00A7', '\'', "'x\xC2\xA7y'"},          // multi-byte delimiter
      {"it\xE2\x80\x9Ds", ',', U'\u201D', "\xE2\x80\x9Dit\xE2\x80\x9D\xE2\x80\x9Ds\xE2\x80\x9D"},  // multi-byte quote
  };
  for (const auto& c : cases) EXPECT_EQ(quote_csv_field(c.text, c.delimiter, c.quote), c.expected) << c.text;
}

TEST(RowText, SanitizesXmlNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Dropping characters comes before the check of the first one. A name left empty, or a lone
  // underscore, becomes _field.
  const Case cases[] = {
      {"first name", "firstname"},
      {"2nd", "_2nd"},
      {"a.b:c", "abc"},
      {".,;!", "_field"},
      {"", "_field"},
      {"_", "_field"},
      {"__", "__"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC"},
      {"-x", "_-x"},          // a leading "-" cannot start an element name
      {"\xC2\xB2x", "_\xC2\xB2x"},  // superscript two is numeric but no name-start character
      {"\xD9\xA3x", "\xD9\xA3x"},   // Arabic-Indic digit three may start a name
      {"x-1_y", "x-1_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_xml_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace velmora::plan
