// The error_handler's settings: the rules text and what any fault in it, or in the envelope,
// gives.
#include "nodes/error_handler/error_handler_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::error_handler {
namespace {

using json::Json;

// Feeds rules text straight to parse_error_rules, then the same kind of text wrapped in an
// envelope to read_error_handler_settings, and compares what was kept. Both functions answer a
// fault with an empty rule list instead of an error, so the tables need nothing but a count or a
// list of actions. One faulty spot costs the whole text: the rules beside it are not kept either.
TEST(ErrorRules, ParsedFromTheirText) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  // A rule is an object or a positional array, and the array may stop early: ["always"] counts as
  // a rule, while a fourth element voids the text.
  const Case cases[] = {
      {"[]", 0},
      {R"([{"matchType": "always", "action": "stop", "other": [1]}])", 1},
      {R"([["node_type", "sink_db", "ignore"], ["always"]])", 2},
      {R"([["always", "", "stop", "x"]])", 0},                      // too many elements
      {R"([{"action": "stop", "action": "ignore"}])", 0},           // repeated member
      {R"([{"matchType": null}])", 0},                             // not a text
      {R"([{"matchType": "always"}] [])", 0},                      // characters after the array
      {R"({"matchType": "always"})", 0},                           // not an array
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error_rules(c.text).size(), c.count);
  }
  auto rules = parse_error_rules(R"([["node_type", " sink_db ", "ignore"]])");
  // Stops here on a wrong size, because the next lines index rules[0].
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].match_type, "node_type");
  // The spaces inside the value survive; trimming applies to the text around the JSON, not to what
  // a rule holds.
  EXPECT_EQ(rules[0].match_value, " sink_db ");
  EXPECT_EQ(rules[0].action, "ignore");
}

TEST(ErrorHandlerSettings, RulesFromTheEnvelope) {
  struct Case {
    const char* name;
    Json envelope;
    std::vector<std::string> actions;  // of the rules read, in order
  };
  // The rules sit under props.rules and must be a string there.
  const Case cases[] = {
      {"no envelope", nullptr, {}},
      {"no rules", Json::object(), {}},
      {"rules as a JSON text", {{"props", {{"rules", R"([{"matchType":"always","action":"stop"},["always","","x"]])"}}}},
       {"stop", "x"}},
      {"the text trimmed", {{"props", {{"rules", "  [[\"always\", \"\", \"ignore\"]]\n"}}}}, {"ignore"}},
      {"rules written directly as an array are not a text",
       {{"props", {{"rules", Json::array({Json{{"matchType", "always"}}})}}}}, {}},
      {"a blank text", {{"props", {{"rules", "  "}}}}, {}},
      {"a faulty text", {{"props", {{"rules", "[{"}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorHandlerSettings s = read_error_handler_settings(c.envelope);
    std::vector<std::string> actions;
    for (const ErrorRule& r : s.rules) actions.push_back(r.action);
    // Comparing the whole vector checks count and order together.
    EXPECT_EQ(actions, c.actions);
  }
}

}  // namespace
}  // namespace velmora::nodes::error_handler
