/*
 * Checks how node props become a FileFormatSpec: defaults, lenient reading of characters and
 * numbers, and strict reading of declared fields. Props are wrapped in a {"props":...} envelope,
 * parsed as JSON, read as a node spec and then passed to parse_file_format_spec with a format
 * name. Odd scalar settings fall back to a usable value, while a malformed fields list fails the
 * whole spec with a message. Tests of valid props use spec_from_props, and those that need the
 * failure keep the Result.
 */
#include "formats/file_format_spec.h"

#include <gtest/gtest.h>

#include "file_reading_kit.h"

namespace velmora::formats {
namespace {

using testing::spec_from_props;

// Returns the Result itself, unlike spec_from_props, which records a test failure when the spec is
// refused. That lets a caller examine the error text.
Result<FileFormatSpec> build(const std::string& props_json, std::string_view format = "csv") {
  auto doc = json::parse(R"({"props":)" + props_json + "}");
  EXPECT_TRUE(doc.ok());
  auto node_spec = plan::read_node_spec(*doc);
  return parse_file_format_spec(*node_spec, format);
}

TEST(FileFormatSpec, DefaultsFollowTheFormat) {
  FileFormatSpec csv = spec_from_props("{}");
  EXPECT_EQ(csv.format, "csv");
  EXPECT_EQ(csv.delimiter, U',');
  EXPECT_EQ(csv.quote_char, U'"');
  EXPECT_EQ(csv.escape_char, U'\\');
  // An unset comment character is an empty optional, so no line counts as a comment unless the
  // props name one.
  EXPECT_FALSE(csv.comment_char);
  EXPECT_TRUE(csv.has_header);
  EXPECT_EQ(csv.encoding, "utf-8");
  EXPECT_EQ(csv.json_path, "$");
  EXPECT_EQ(csv.start_row, 1u);
  EXPECT_TRUE(csv.json_one_record);
  EXPECT_FALSE(csv.binary_hex);
  EXPECT_TRUE(csv.fields.empty());

  // The format name is lowercased before it is stored and before the default delimiter is chosen:
  // "TSV" gives tab. A delimiter in the props still wins over that default.
  FileFormatSpec tsv = spec_from_props("{}", "TSV");
  EXPECT_EQ(tsv.format, "tsv");
  EXPECT_EQ(tsv.delimiter, U'\t');
  EXPECT_EQ(spec_from_props(R"({"delimiter":";"})", "tsv").delimiter, U';');
}

TEST(FileFormatSpec, CharacterAndNumberSettings) {
  struct Case {
    const char* props;
    char32_t delimiter;
  };
  for (const Case& c : {Case{R"({"delimiter":"\\t"})", U'\t'}, Case{R"({"delimiter":";;"})", U';'},
                        Case{R"({"delimiter":" "})", U','}, Case{R"({"delimiter":"\u00a7x"})", U'\u00a7'}})
    EXPECT_EQ(spec_from_props(c.props).delimiter, c.delimiter) << c.props;

  struct Skip {
    const char* props;
    std::uint64_t skip;
  };
  // Numbers may come as text with spaces around them or a plus sign. Negative, fractional and
  // non-numeric values give 0, so nothing is skipped and no error is raised.
  for (const Skip& c : {Skip{R"({"skipRows":" 3 "})", 3}, Skip{R"({"skipRows":-1})", 0},
                        Skip{R"({"skipRows":2.5})", 0}, Skip{R"({"skipRows":"abc"})", 0},
                        Skip{R"({"skipRows":"+4"})", 4}})
    EXPECT_EQ(spec_from_props(c.props).skip_rows, c.skip) << c.props;

  // Rows are counted from 1, so a startRow of 0 is raised to 1.
  EXPECT_EQ(spec_from_props(R"({"startRow":0})").start_row, 1u);
  EXPECT_EQ(spec_from_props(R"({"startRow":"7"})").start_row, 7u);
  EXPECT_EQ(spec_from_props(R"({"commentChar":" # "})").comment_char, U'#');
  // These settings are matched by exact case: "array" switches to one row per element, while
  // "Array" keeps the default of one record. In the same way "HEX" leaves hex output off.
  EXPECT_FALSE(spec_from_props(R"({"jsonStructure":"array"})").json_one_record);
  EXPECT_TRUE(spec_from_props(R"({"jsonStructure":"Array"})").json_one_record);
  EXPECT_TRUE(spec_from_props(R"({"binaryEncoding":"hex"})").binary_hex);
  EXPECT_FALSE(spec_from_props(R"({"binaryEncoding":"HEX"})").binary_hex);
  EXPECT_FALSE(spec_from_props(R"({"hasHeader":"no"})").has_header);
}

TEST(FileFormatSpec, DeclaredFieldsInBothForms) {
  // A field may be an object with named members, where unknown ones such as "other" are ignored,
  // or an array in the order name, physical column, type, transform. The array form may leave out
  // the transform, which is then empty, as in the second field.
  FileFormatSpec spec = spec_from_props(
      R"({"fields":[{"name":"a","type":"integer","other":5},["b","col_b","string"],["c","","decimal","trim"]]})");
  ASSERT_EQ(spec.fields.size(), 3u);
  EXPECT_EQ(spec.fields[0], (FieldType{"a", "", "integer", ""}));
  EXPECT_EQ(spec.fields[1], (FieldType{"b", "col_b", "string", ""}));
  EXPECT_EQ(spec.fields[2], (FieldType{"c", "", "decimal", "trim"}));
}

TEST(FileFormatSpec, MalformedFieldsAreRefused) {
  struct Case {
    const char* props;
    const char* message;
  };
  // An explicit null is refused although leaving fields out is fine. Name and type are both
  // required, and type must be a string. In the array form two elements are too few because the
  // type comes third, and five are too many.
  for (const Case& c : {
           Case{R"({"fields":null})", "invalid fields schema: invalid type: null, expected a sequence"},
           Case{R"({"fields":[{"name":"a"}]})", "invalid fields schema: missing field `type`"},
           Case{R"({"fields":[{"name":"a","type":null}]})",
                "invalid fields schema: invalid type: null, expected a string"},
           Case{R"({"fields":[["a","b"]]})",
                "invalid fields schema: invalid length 2, expected struct FieldType with 4 elements"},
           Case{R"({"fields":[["a","b","c","d","e"]]})",
                "invalid fields schema: invalid length 5, expected fewer elements in array"},
           Case{R"({"fields":[5]})", "invalid fields schema: invalid type: integer `5`, expected struct FieldType"},
       }) {
    auto spec = build(c.props);
    ASSERT_FALSE(spec.ok()) << c.props;
    EXPECT_EQ(spec.error(), c.message) << c.props;
  }
}

// The envelope as the run preparation hands it over: the members its text repeated recorded.
Result<FileFormatSpec> build_recording_repeats(const std::string& props_json) {
  // A parsed object holds one value per key, so repeats have to be noted while parsing. The list
  // is then stored in the document under kRepeatedMembersKey, where the spec parser can find it;
  // without it a repeated name would go unnoticed.
  std::vector<std::string> repeated;
  auto doc = json::parse(R"({"props":)" + props_json + "}", &repeated);
  EXPECT_TRUE(doc.ok());
  (*doc)[std::string(plan::kRepeatedMembersKey)] = repeated;
  return parse_file_format_spec(*plan::read_node_spec(*doc), "csv");
}

TEST(FileFormatSpec, AFieldMemberGivenTwiceIsRefused) {
  auto name = build_recording_repeats(R"({"fields":[{"name":"a","type":"string"},{"name":"b","name":"c","type":"x"}]})");
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error(), "invalid fields schema: duplicate field `name`");
  // The repeat need not be adjacent: transform stands between the two types here. In the case
  // before, the fault is in the second field, so later fields are examined too.
  auto type = build_recording_repeats(R"({"fields":[{"name":"a","type":"string","transform":"","type":"int"}]})");
  ASSERT_FALSE(type.ok());
  EXPECT_EQ(type.error(), "invalid fields schema: duplicate field `type`");
  // Other members, and repeats outside the fields, are no fault of the schema.
  auto other = build_recording_repeats(R"({"fields":[{"name":"a","type":"s","note":1,"note":2}],"limit":1,"limit":2})");
  ASSERT_TRUE(other.ok()) << other.error();
  // Outside the fields a repeated member is settled by the last value, here 2.
  EXPECT_EQ(other->limit, 2u);
}

}  // namespace
}  // namespace velmora::formats
