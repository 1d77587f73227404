/*
 * Checks the pull reader by driving it through a small record reader and comparing results and
 * exact error texts. Text goes in through read_node_text, which reads one Node and then requires
 * the input to end; error_of turns that outcome into a string so that tables of cases can hold
 * accepted and refused texts alike. Further tests call the reader step by step, where each array
 * element has to be announced by next_element before it is read. The last test needs no reader and
 * pins the wording of the message helpers.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::json {
namespace {

// A small typed reader in the way record readers use the pull reader: object form or
// positional form, unknown members skipped, required and defaulted members.
struct Node {
  std::string node_id;
  // The default survives only when an object leaves the member out; the positional form must give
  // all three elements, and an explicit null is an error.
  std::uint64_t timeout = 30;
  Json config;
};

// Peeks to choose the form without consuming anything, then returns at the first error. It reads a
// single value and leaves whatever follows to the caller.
Result<Node> read_node(PullReader& r) {
  auto t = r.peek();
  if (!t) return std::move(t).take_error();
  Node node;
  if (*t == PullReader::Token::BeginArray) {
    if (auto b = r.begin_array(); !b) return std::move(b).take_error();
    auto more = r.next_element();
    if (!more) return std::move(more).take_error();
    if (!*more) return r.error(invalid_length(0, "struct Node with 3 elements"));
    auto id = r.read_string();
    if (!id) return std::move(id).take_error();
    node.node_id = *id;
    more = r.next_element();
    if (!more) return std::move(more).take_error();
    // The number passed is how many elements were already read. By now the closing bracket is
    // consumed, so `["n"]` reports length 1 at column 5.
    if (!*more) return r.error(invalid_length(1, "struct Node with 3 elements"));
    auto timeout = r.read_u64();
    if (!timeout) return std::move(timeout).take_error();
    node.timeout = *timeout;
    more = r.next_element();
    if (!more) return std::move(more).take_error();
    if (!*more) return r.error(invalid_length(2, "struct Node with 3 elements"));
    auto config = r.read_value();
    if (!config) return std::move(config).take_error();
    node.config = *config;
    // Looks past the third element for the bracket: a fourth element fails as trailing characters,
    // and `null,]` as a trailing comma.
    if (auto e = r.end_array(); !e) return std::move(e).take_error();
    return node;
  }
  if (*t != PullReader::Token::BeginObject) return r.unexpected_type("struct Node");
  if (auto b = r.begin_object(); !b) return std::move(b).take_error();
  // Presence is tracked apart from the values, because an empty node_id or a null config is a
  // valid value and could not be told from an absent one.
  bool has_id = false, has_timeout = false, has_config = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::move(key).take_error();
    // An empty optional means the object was closed, while a failed result means bad input; the
    // two need separate checks.
    if (!*key) break;
    if (**key == "node_id") {
      // Tested before the value is read, so the error points at the repeated key: in
      // `{"node_id":"a","node_id":"b",...}` that is its closing quote, column 24.
      if (has_id) return r.error(duplicate_field("node_id"));
      has_id = true;
      auto id = r.read_string();
      if (!id) return std::move(id).take_error();
      node.node_id = *id;
    } else if (**key == "timeout") {
      if (has_timeout) return r.error(duplicate_field("timeout"));
      has_timeout = true;
      auto timeout = r.read_u64();
      if (!timeout) return std::move(timeout).take_error();
      node.timeout = *timeout;
    } else if (**key == "config") {
      if (has_config) return r.error(duplicate_field("config"));
      has_config = true;
      auto config = r.read_value();
      if (!config) return std::move(config).take_error();
      node.config = *config;
    } else if (auto s = r.skip_value(); !s) {
      return std::move(s).take_error();
    }
  }
  // Runs after the closing brace, since members may come in any order. With both missing, node_id
  // is the one reported.
  if (!has_id) return r.error(missing_field("node_id"));
  if (!has_config) return r.error(missing_field("config"));
  return node;
}

Result<Node> read_node_text(std::string_view text) {
  PullReader r(text);
  auto node = read_node(r);
  if (!node) return node;
  // Without this, text after a complete record would go unnoticed, such as the `x` in `{...} x`.
  if (auto f = r.finish(); !f) return std::move(f).take_error();
  return node;
}

std::string error_of(std::string_view text) {
  auto node = read_node_text(text);
  return node.ok() ? "<read>" : node.error();
}

TEST(PullReader, ObjectFormAndPositionalForm) {
  // The unknown member comes first and is nested, so config and node_id are found only if skipping
  // stops exactly at its end.
  auto node = read_node_text(R"({"extra":[{"deep":[1,{"x":null}]}],"config":{"a":[1]},"node_id":"n1"})");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(node->node_id, "n1");
  EXPECT_EQ(node->timeout, 30u);
  EXPECT_EQ(to_compact(node->config), R"({"a":[1]})");

  auto positional = read_node_text(R"( [ "n2" , 5 , null ] )");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->node_id, "n2");
  EXPECT_EQ(positional->timeout, 5u);
  EXPECT_TRUE(positional->config.is_null());
}

// Scalars of the wrong type are read whole before the error is made, so `null` at columns 26 to 29
// reports 29. A sequence is not entered: for `[7]` at column 12 the position stays on the colon,
// column 11.
TEST(PullReader, TypedErrorsPointAtTheLastByteRead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"node_id":"n1","label":"a label that is long enough"})", "missing field `config` at line 1 column 54"},
      {"{\n  \"node_id\": \"n1\",\n  \"config\": 1\n}", "<read>"},
      {"{\n  \"config\": 1\n}", "missing field `node_id` at line 3 column 1"},
      {R"({"node_id":"a","node_id":"b","config":1})", "duplicate field `node_id` at line 1 column 24"},
      {R"({"node_id":7,"config":1})", "invalid type: integer `7`, expected a string at line 1 column 12"},
      {R"({"node_id":[7],"config":1})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"node_id":"x","timeout":-1,"config":1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"node_id":"x","timeout":2.5,"config":1})", "invalid type: floating point `2.5`, expected u64 at line 1 column 28"},
      {R"({"node_id":"x","timeout":1.0,"config":1})", "invalid type: floating point `1.0`, expected u64 at line 1 column 28"},
      {R"({"node_id":"x","timeout":"30","config":1})", "invalid type: string \"30\", expected u64 at line 1 column 29"},
      {R"({"node_id":"x","timeout":null,"config":1})", "invalid type: null, expected u64 at line 1 column 29"},
      {R"({"node_id":"x","timeout":true,"config":1})", "invalid type: boolean `true`, expected u64 at line 1 column 29"},
      {R"("node")", "invalid type: string \"node\", expected struct Node at line 1 column 6"},
      {R"(["n"])", "invalid length 1, expected struct Node with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Node with 3 elements at line 1 column 2"},
      {R"(["n",1,null,4])", "trailing characters at line 1 column 13"},
      {R"(["n",1,null,])", "trailing comma at line 1 column 13"},
      {R"({"node_id":"x","config":1} x)", "trailing characters at line 1 column 28"},
      {R"({"node_id" "x","config":1})", "expected `:` at line 1 column 12"},
      {R"({"node_id":"x","config":[1,]})", "trailing comma at line 1 column 28"},
      {"\xEF\xBB\xBF{}", "byte order mark (U+FEFF) not allowed at line 1 column 1"},
  };
  for (auto [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST(PullReader, SkippedValuesHonourTheNestingLimit) {
  std::string deep = R"({"node_id":"x","config":1,"skip":)";
  // The outer object counts as one level, so the 127th bracket opens level 128. The prefix has 33
  // characters, which puts that bracket at column 33 + 127 = 160.
  deep.append(127, '[');
  deep.append(127, ']');
  deep += "}";
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 160");
  std::string ok = R"({"node_id":"x","config":1,"skip":)";
  // One bracket fewer gives 126 + 1 = 127 levels, the deepest that is accepted.
  ok.append(126, '[');
  ok.append(126, ']');
  ok += "}";
  EXPECT_EQ(error_of(ok), "<read>");
}

TEST(PullReader, SignedIntegersAndTokens) {
  PullReader r(R"([-3, 9223372036854775808, 1e2, "s", true, null])");
  ASSERT_TRUE(r.begin_array().ok());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_i64(), -3);
  ASSERT_TRUE(*r.next_element());
  // The value is one above the largest i64. The failed read still consumes the number, so the
  // following next_element finds the comma and reading goes on.
  auto too_big = r.read_i64();
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
  ASSERT_TRUE(*r.next_element());
  // The token does not tell integers from floats; that shows only on reading, where `1e2` is a
  // float and is described by its value, `100.0`, not its spelling.
  EXPECT_EQ(*r.peek(), PullReader::Token::Number);
  EXPECT_EQ(r.read_i64().error(), "invalid type: floating point `100.0`, expected i64 at line 1 column 29");
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_string(), "s");
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_bool(), true);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.peek(), PullReader::Token::Null);
  EXPECT_TRUE(r.read_null().ok());
  // Getting false here consumes the closing bracket, so end_array is not called and peek already
  // sees the end.
  EXPECT_FALSE(*r.next_element());
  EXPECT_EQ(*r.peek(), PullReader::Token::End);
  EXPECT_TRUE(r.finish().ok());
  EXPECT_EQ(r.position().line, 1u);
  EXPECT_EQ(r.position().column, 47u);
}

TEST(JsonErrorTexts, DescriptionsAndVariantLists) {
  EXPECT_EQ(describe(Json(nullptr)), "null");
  EXPECT_EQ(describe(Json(true)), "boolean `true`");
  EXPECT_EQ(describe(Json(std::int64_t{-1})), "integer `-1`");
  EXPECT_EQ(describe(Json(std::uint64_t{18446744073709551615u})), "integer `18446744073709551615`");
  EXPECT_EQ(describe(Json(2.5)), "floating point `2.5`");
  EXPECT_EQ(describe(Json(-0.0)), "floating point `-0.0`");
  // Floats are written without an exponent here and keep a `.0`, so they cannot be mistaken for
  // integers.
  EXPECT_EQ(describe(Json(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe(Json("x")), "string \"x\"");
  EXPECT_EQ(describe(Json("a\"b\\c\nd\x01")), "string \"a\\\"b\\\\c\\nd\\u{1}\"");
  EXPECT_EQ(describe(Json::array()), "sequence");
  EXPECT_EQ(describe(Json::object()), "map");

  // The wording depends on the number of names: one stands alone, two are joined by `or`, and
  // three follow `one of` with commas.
  EXPECT_EQ(unknown_variant("Run", {"run", "session"}), "unknown variant `Run`, expected `run` or `session`");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  const std::vector<std::string_view> names = {"Literal", "literal"};
  EXPECT_EQ(unknown_variant("y", names), "unknown variant `y`, expected `Literal` or `literal`");
  EXPECT_EQ(invalid_type("map", "a string"), "invalid type: map, expected a string");
  EXPECT_EQ(invalid_value("integer `12`", "variant index 0 <= i < 12"),
            "invalid value: integer `12`, expected variant index 0 <= i < 12");
  EXPECT_EQ(invalid_length(1, "struct LanePlan with 8 elements"),
            "invalid length 1, expected struct LanePlan with 8 elements");
  EXPECT_EQ(missing_field("config"), "missing field `config`");
  EXPECT_EQ(duplicate_field("a"), "duplicate field `a`");
  EXPECT_EQ(with_position("m", Position{3, 7}), "m at line 3 column 7");
}

}  // namespace
}  // namespace velmora::json
