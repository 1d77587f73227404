/*
 * Checks how a mapping text is read, how it turns incoming rows into output rows, and how failed
 * conversions are reported. parse_field_mappings gives a state or an error text;
 * apply_field_mappings then works row by row on that state, which gathers the failure counts that
 * collect_sorted_field_names turns into messages. The helpers summary, parsed and dump flatten
 * states and rows into one string, so a single comparison covers a whole result.
 */
#include "plan/field_mapping.h"

#include <gtest/gtest.h>

#include "support/show_value.h"
#include "support/test_data.h"

namespace velmora::plan {
namespace {

std::string summary(const FieldMappingState& state) {
  std::string out;
  for (const auto& m : state.mappings)
    out += "[" + m.source_field + ">" + m.output_name + " " + m.type + " " + m.transform + "]";
  return out;
}

std::string parsed(const char* text) {
  auto r = parse_field_mappings(text);
  return r ? summary(*r) : "ERROR " + r.error();
}

TEST(FieldMapping, ParsesObjectAndArrayEntriesAndDropsTheUnused) {
  struct Case {
    const char* text;
    const char* out;
  };
  // An array entry is read by position: source, output, type, transform, include. An entry is
  // dropped when include is false or when both names are empty; one name is enough to keep it, as
  // [>b  ] shows.
  const Case cases[] = {
      {"", ""},
      {" \n\u00a0", ""},
      {"[]", ""},
      {R"([{"sourceField":"a","outputName":"x","type":"integer","transform":"trim","include":true}])",
       "[a>x integer trim]"},
      {R"([{"outputName":"b","other":[1,{"k":null}]}, {"sourceField":"a","include":false}, {"type":"integer"}])",
       "[>b  ]"},
      {R"([["s","o"], ["s2","o2","decimal","trim",true], ["s3","o3","","",false], ["",""], []])",
       "[s>o  ][s2>o2 decimal trim]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.out) << c.text;
}

TEST(FieldMapping, RefusesMalformedMappingsWithTheReadersText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The column is where the reader stopped. Five strings and flags fill an array entry, so the
  // sixth value, starting at column 24, is trailing; a map in place of the outer list is refused
  // at column 0, before anything is consumed.
  const Case cases[] = {
      {R"([{"sourceField":"a","sourceField":"b"}])", "duplicate field `sourceField` at line 1 column 33"},
      {R"([{"include":"true"}])", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"([{"sourceField":null}])", "invalid type: null, expected a string at line 1 column 20"},
      {R"([{"sourceField":5}])", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"([["a","b","c","d",true,"e"]])", "trailing characters at line 1 column 24"},
      {R"([["a",1]])", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["a"])", "invalid type: string \"a\", expected struct MapField at line 1 column 4"},
      {R"({"sourceField":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"sourceField":]])", "expected value at line 1 column 17"},
      {R"([] [])", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), std::string("ERROR invalid field mapping: ") + c.error) << c.text;
}

using velmora::testing::make_row;

std::string dump(const Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) out += row.names()[i] + "=" + testing::show_value(row.values[i]) + " ";
  return out;
}

TEST(FieldMapping, BuildsOutputRowsOnOneSharedSchema) {
  // Six mappings give five output fields, since a and c both write x and the later one wins. A
  // mapping without a source reads the field named like its output, and one without an output name
  // keeps the source name.
  auto state = parse_field_mappings(R"([
    {"sourceField":"a","outputName":"x","type":"integer"},
    {"outputName":"b"},
    {"sourceField":"missing","outputName":"m","type":"integer"},
    {"sourceField":"n","type":"integer","transform":"nullify_empty"},
    ["c","x"],
    {"sourceField":"a","outputName":"t","type":"string","transform":"uppercase"}
  ])");
  ASSERT_TRUE(state) << state.error();
  // Two incoming schema objects (another field order), one output schema.
  Row first = apply_field_mappings(*state, make_row({{"a", Value::string(" 42 ")}, {"b", Value::string("keep")},
                                                     {"c", Value::integer(7)}, {"n", Value::null()}}));
  Row second = apply_field_mappings(*state, make_row({{"n", Value::string("")}, {"c", Value::floating(1.5)},
                                                      {"a", Value::string("z")}}));
  // For x, a gives 42 first and c then puts 7 over it. The field named missing is absent from the
  // row, so m is Null and no failure is counted.
  EXPECT_EQ(dump(first), "x=Int:7 b=String:keep m=Null: n=Null: t=String:42 ");
  EXPECT_EQ(dump(second), "x=Float:1.5 b=Null: m=Null: n=Null: t=String:Z ");
  EXPECT_EQ(first.schema, second.schema);
  // The value that went into x from a before c overwrote it still counted as a failure.
  EXPECT_EQ(collect_sorted_field_names(*state),
            std::vector<std::string>{
                "field 'x': 1 value(s) could not be converted to integer and were kept as they are"});

  // Dropping the resolver does not end the use of the state: the next row is mapped as before and
  // still gets the same output schema.
  release_column_resolver(*state);
  EXPECT_FALSE(state->resolver.has_value());
  Row third = apply_field_mappings(*state, make_row({{"a", Value::string("5")}}));
  // x is Null although a holds 5, because the absent c is applied later and overwrites it with
  // Null.
  EXPECT_EQ(dump(third), "x=Null: b=Null: m=Null: n=Null: t=String:5 ");
  EXPECT_EQ(third.schema, first.schema);
}

TEST(FieldMapping, CountsFailuresPerOutputFieldAndReportsThemInByteOrder) {
  auto state = parse_field_mappings(R"([
    ["v","b","integer"], ["v","B","boolean"], ["v","a","decimal"], ["w","c","number"]
  ])");
  ASSERT_TRUE(state) << state.error();
  std::vector<Row> out;
  for (const char* v : {"x1", "x2", "x3"})
    out.push_back(apply_field_mappings(*state, make_row({{"v", Value::string(v)}, {"w", Value::string("1")}})));
  EXPECT_EQ(dump(out[2]), "b=String:x3 B=String:x3 a=String:x3 c=Int:1 ");
  // Despite its name the call returns messages, one per output field with failures. Byte order
  // puts B before a and b; c converted each time and has no line.
  EXPECT_EQ(collect_sorted_field_names(*state),
            (std::vector<std::string>{
                "field 'B': 3 value(s) could not be converted to boolean and were kept as they are",
                "field 'a': 3 value(s) could not be converted to decimal and were kept as they are",
                "field 'b': 3 value(s) could not be converted to integer and were kept as they are",
            }));
}

TEST(FieldMapping, NoMappingsPassRowsUnchanged) {
  auto state = parse_field_mappings("  ");
  ASSERT_TRUE(state);
  Row in = make_row({{"a", Value::integer(1)}, {"b", Value::string("x")}});
  // Kept before the move, to show that the row comes back with its own schema and not a rebuilt
  // one.
  auto schema = in.schema;
  Row out = apply_field_mappings(*state, std::move(in));
  EXPECT_EQ(out.schema, schema);
  EXPECT_EQ(dump(out), "a=Int:1 b=String:x ");
  EXPECT_TRUE(collect_sorted_field_names(*state).empty());
}

}  // namespace
}  // namespace velmora::plan
