/*
 * Pins how a node spec is read out of plan JSON and what each typed reader returns for awkward
 * values. A spec that is absent altogether is an error, while a malformed one degrades to empty
 * props, null config and an empty resource id. The table tests wrap one JSON value as the prop "p"
 * and read it back with a recognisable default, so getting the default means the value was
 * refused. Reading a prop also marks it as used inside the spec object, so a check of the
 * unused-props line belongs after the reads it is meant to count.
 */
#include "plan/node_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/secrets.h"
#include "support/test_data.h"

namespace velmora::plan {
namespace {

using velmora::testing::doc;

// The value is pasted in as raw JSON, so a text must bring its own quotes: 5 arrives as a number
// and "5" as a string. gtest's ASSERT macros need a void function, hence EXPECT plus an empty spec
// when reading fails.
NodeSpec spec_with_prop(std::string_view value_json) {
  auto spec = read_node_spec(doc(std::string(R"({"props":{"p":)") + std::string(value_json) + "}}"));
  EXPECT_TRUE(spec.ok());
  return spec.ok() ? *spec : NodeSpec();
}

TEST(NodeSpec, ReadsTheEnvelope) {
  auto missing = read_node_spec(json::Json());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "spec missing in the plan: the studio must emit the spec envelope for every node (see docs/node-spec.md §2)");

  auto full = read_node_spec(doc(R"({"props":{"a":1},"config":{"c":true},"resource":{"host":"h"},"resourceId":"db1"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(json::to_compact(full->props()), R"({"a":1})");
  EXPECT_EQ(json::to_compact(full->config()), R"({"c":true})");
  EXPECT_EQ(json::to_compact(full->resource()), R"({"host":"h"})");
  EXPECT_EQ(full->resource_id(), "db1");

  // Envelopes that are not objects still read as an empty spec. In the last one the members have
  // the wrong types and count as absent: the number 7 does not become the resource id "7", and the
  // array under props adds nothing to the count of received props.
  for (const char* odd : {R"("text")", "[1]", "3", R"({"props":[1],"resourceId":7})"}) {
    auto spec = read_node_spec(doc(odd));
    ASSERT_TRUE(spec.ok()) << odd;
    EXPECT_TRUE(spec->props().is_object() && spec->props().empty()) << odd;
    EXPECT_TRUE(spec->config().is_null()) << odd;
    EXPECT_EQ(spec->resource_id(), "") << odd;
    EXPECT_EQ(unused_props_line(*spec, "log", "n1"), "[spec][log] n1: 0 props received, all used");
  }
}

TEST(NodeSpec, ReadsTextWithDefaults) {
  struct Case {
    const char* prop;
    const char* expected;
  };
  // The default ends in a space to show that only the prop's own text is trimmed, never the
  // default. Trimming covers Unicode spaces such as U+00A0 and U+3000. Blank text, null, arrays
  // and objects give the default, while numbers and booleans become text: 30.0 keeps its fraction
  // and 1e16 comes out as 1e+16.
  const Case cases[] = {
      {R"("  x  ")", "x"},
      {"\"\\u00a0x\\u3000\"", "x"},
      {R"("   ")", "dflt "},
      {R"("")", "dflt "},
      {"null", "dflt "},
      {"[1]", "dflt "},
      {"{}", "dflt "},
      {"5", "5"},
      {"-5", "-5"},
      {"30.0", "30.0"},
      {"1e16", "1e+16"},
      {"true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prop_text(spec_with_prop(c.prop), "p", "dflt "), c.expected) << c.prop;
  EXPECT_EQ(read_prop_text(spec_with_prop("1"), "absent", " d "), " d ");
}

TEST(NodeSpec, ReadsBooleans) {
  struct Case {
    const char* prop;
    bool fallback;
    bool expected;
  };
  // Blank text means false even when the fallback is true, whereas an unknown word such as "maybe"
  // yields the fallback. Integers count as true unless zero, so -3 is true, but 1.0 is not an
  // integer here and yields the fallback. 18446744073709551615 lies beyond the signed 64-bit range
  // and does not count as true.
  const Case cases[] = {
      {R"("  YES ")", false, true}, {R"("Off")", true, false},  {R"("")", true, false},   {R"("  ")", true, false},
      {R"("maybe")", true, true},   {R"("maybe")", false, false}, {"0", true, false},     {"-3", false, true},
      {"1.0", true, true},          {"1.0", false, false},      {"18446744073709551615", false, false},
      {"true", false, true},        {"null", true, true},       {"[]", false, false},    {R"("1")", false, true},
      {R"("ON")", false, true},     {R"("fAlSe")", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prop_bool(spec_with_prop(c.prop), "p", c.fallback), c.expected) << c.prop;
}

TEST(NodeSpec, ReadsUnsignedIntegers) {
  struct Case {
    const char* prop;
    std::uint64_t expected;  // 99 is the default
  };
  // Text may have outer spaces and one leading plus. The largest 64-bit value passes as number and
  // as text, and one more gives the default instead of wrapping to 0. 42.0 is refused although it
  // is whole, and 0 is a real value, not a missing one.
  const Case cases[] = {
      {R"("+42")", 42},
      {R"("  42 ")", 42},
      {R"("-1")", 99},
      {R"("4 2")", 99},
      {R"("++4")", 99},
      {R"("+")", 99},
      {R"("")", 99},
      {"42.0", 99},
      {"-1", 99},
      {"18446744073709551616", 99},
      {R"("18446744073709551616")", 99},
      {"18446744073709551615", 18446744073709551615u},
      {R"("18446744073709551615")", 18446744073709551615u},
      {"true", 99},
      {"0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prop_unsigned(spec_with_prop(c.prop), "p", 99), c.expected) << c.prop;
  EXPECT_EQ(json_as_unsigned(json::Json(7)), 7u);  // a signed document that is not negative
}

TEST(NodeSpec, ReadsListsAndTheTable) {
  // Splitting at the commas gives six pieces; each is trimmed and the three blank ones are
  // dropped. A JSON array is not accepted as a list and reads as empty.
  EXPECT_EQ(read_prop_list(spec_with_prop(R"(" a , , b,, ,c ")"), "p"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(read_prop_list(spec_with_prop(R"(["a","b"])"), "p").empty());
  EXPECT_TRUE(read_prop_list(spec_with_prop("1"), "absent").empty());

  auto spec = read_node_spec(doc(R"({"props":{"table":"  orders "}})"));
  EXPECT_EQ(*read_table_prop(*spec), "orders");
  EXPECT_EQ(unused_props_line(*spec, "sink_db", "n"), "[spec][sink_db] n: 1 props received, all used");
  // Blank, null and absent all end in the same error, since a required field has no default to
  // fall back on.
  for (const char* bad : {R"({"props":{"table":"  "}})", R"({"props":{"table":null}})", R"({"props":{}})"}) {
    auto r = read_table_prop(*read_node_spec(doc(bad)));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "required field 'table' missing or empty");
  }
}

TEST(NodeSpec, ResolvesSecretBearingPropsOnly) {
  ::setenv("VELMORA_TEST_NODE_SPEC_SECRET", "s3cr3t-value", 1);
  // The name decides whether a reference is resolved, and it must match exactly: "token" is
  // resolved, while "Token" and "tokens" keep their literal ${...} text.
  auto spec = read_node_spec(doc(R"({"props":{
      "token":" Bearer ${VELMORA_TEST_NODE_SPEC_SECRET} ", "Token":"${VELMORA_TEST_NODE_SPEC_SECRET}",
      "tokens":"${VELMORA_TEST_NODE_SPEC_SECRET}", "password":"clear-text-pass"},
      "resource":{"user":"${VELMORA_TEST_NODE_SPEC_SECRET}","port":5432,"connectTimeout":"+15","blank":" "}})"));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(read_prop_text(*spec, "token", ""), "Bearer s3cr3t-value");
  EXPECT_EQ(read_prop_text(*spec, "Token", ""), "${VELMORA_TEST_NODE_SPEC_SECRET}");
  EXPECT_EQ(read_prop_text(*spec, "tokens", ""), "${VELMORA_TEST_NODE_SPEC_SECRET}");
  EXPECT_EQ(read_prop_text(*spec, "password", ""), "clear-text-pass");
  EXPECT_EQ(read_prop_text(*spec, "apiKeyValue", "${KEEP}"), "${KEEP}");  // defaults are never resolved
  // A password written in clear is registered just like a resolved one, so registration does not
  // depend on a ${...} reference.
  auto masked = secrets::registered_secrets();
  EXPECT_NE(std::find(masked.begin(), masked.end(), "s3cr3t-value"), masked.end());
  EXPECT_NE(std::find(masked.begin(), masked.end(), "clear-text-pass"), masked.end());

  // Resource members follow the same text rules as props: the reference in user is resolved, the
  // number 5432 becomes text and a blank value gives the untrimmed default.
  EXPECT_EQ(read_resource_text(*spec, "user", ""), "s3cr3t-value");
  EXPECT_EQ(read_resource_text(*spec, "port", ""), "5432");
  EXPECT_EQ(read_resource_text(*spec, "blank", " d"), " d");
  EXPECT_EQ(read_resource_text(*spec, "absent", "d"), "d");
  EXPECT_EQ(read_resource_connect_timeout(*spec, 30), 15u);
  EXPECT_EQ(read_resource_connect_timeout(*read_node_spec(doc(R"({"resource":{"connectTimeout":1.5}})")), 30), 30u);
  // Resource members are not props: the report counts only the four props, all read.
  EXPECT_EQ(unused_props_line(*spec, "x", "y"), "[spec][x] y: 4 props received, all used");
  ::unsetenv("VELMORA_TEST_NODE_SPEC_SECRET");
}

TEST(NodeSpec, ReportsUnusedPropsSorted) {
  // Names are listed with uppercase before lowercase and the non-ASCII one last. Asking for a name
  // the spec does not hold changes neither the count nor the list.
  auto spec = read_node_spec(doc(R"({"props":{"b":1,"a":2,"c":3,"B":4,"\u00e9":5}})"));
  ASSERT_TRUE(spec.ok());
  read_prop_text(*spec, "a", "");
  get_prop(*spec, "not-a-prop");
  EXPECT_EQ(unused_props_line(*spec, "script", "n7"), "[spec][script] n7: 5 props received, unused: B, b, c, \u00e9");

  // The copy starts with "a" already marked and then keeps its own marks, so the original still
  // lists four names. A read marks the prop even if the value has the wrong type, as when "B", a
  // number, is read as a list.
  NodeSpec copy = *spec;
  read_prop_bool(copy, "b", false);
  read_prop_unsigned(copy, "c", 0);
  read_prop_list(copy, "B");
  get_prop(copy, "\u00e9");
  EXPECT_EQ(unused_props_line(copy, "script", "n7"), "[spec][script] n7: 5 props received, all used");
  EXPECT_EQ(unused_props_line(*spec, "script", "n7"), "[spec][script] n7: 5 props received, unused: B, b, c, \u00e9");
}

}  // namespace
}  // namespace velmora::plan
