// The json_serializer node in a lane: flat, mappings and tree modes with their exact text,
// the envelope and pretty form, what a write failure does, ports read at the same time, and
// the settings it refuses.
#include "nodes/json_serializer/json_serializer_node.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine_fixture.h"
#include "nodes/expr_ir.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Builds the expression node that reads one field of the current row. The tree test uses it to
// take a value through exprIr instead of sourceField.
Json row_field_ref(const char* field) { return {{"kind", "FieldRef"}, {"input", "row"}, {"field", field}}; }

// run() builds and runs a lane around the node "s", and the other helpers read back what the
// collectors and the monitor events hold. document() and completed() each expect exactly one row
// or event, so a test that runs several lanes calls SetUp() again before the next one.
class JsonSerializerTest : public EngineTest {
 protected:
  // Each input is a test_rows node "src_<handle>" feeding the port <handle> of "s"; "output"
  // and "reject" go to collectors.
  Result<SessionNodeStats> run(Json config, std::vector<std::pair<std::string, Json>> inputs,
                               Json envelope_extra = Json::object()) {
    // The members of envelope_extra are laid beside "config" in the node's spec, not inside it.
    // That is how a test passes "props" or "repeatedMembers".
    Json spec = {{"config", std::move(config)}};
    for (auto it = envelope_extra.begin(); it != envelope_extra.end(); ++it) spec[it.key()] = it.value();
    std::vector<plan::NodePlan> nodes{node("s", "json_serializer", Json::object(), std::move(spec)),
                                      node("c_output", "test_collector"), node("c_reject", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("s", "output", "c_output", "input"), edge("s", "reject", "c_reject", "input")};
    // Edges are added in the order the test lists its inputs, so a test can list them out of name
    // order and show that the node does not depend on it.
    for (auto& [handle, rows] : inputs) {
      nodes.push_back(node("src_" + handle, "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src_" + handle, "output", "s", handle));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // The function returns a string, so a gtest ASSERT cannot be used here. The size is checked
  // again by hand, so that a missing row gives a text that matches no expected document instead of
  // an out-of-range read.
  std::string document() {
    auto rows = sink().rows_of("c_output");
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1 || rows[0].size() != 1) return "<no document>";
    return plan::value_to_text(rows[0].values[0]);
  }
  // Returns the first failure recorded for the node, or an empty string when there is none. Events
  // left from an earlier run would hide the newer one.
  std::string failure_of(const std::string& node_id) {
    for (const auto& f : events_of_kind<monitor::NodeFailed>()) {
      if (f.node_id == node_id) return f.error;
    }
    return "";
  }
  // Falls back to default stats when no completion event came, so the caller's count checks fail
  // without reading an empty vector.
  monitor::NodeStats completed() {
    auto c = node_events<monitor::NodeCompleted>("s");
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? monitor::NodeStats{} : c[0].stats;
  }
};

// The ports are given as input, extra, Z but written by name, with the capital Z first. "input"
// keeps its sorted place after "extra" and only its key changes to "data". The null in the first
// row stays although null_default is "omit": flat mode writes rows whole.
TEST_F(JsonSerializerTest, FlatModeListsEveryPortByNameWithInputAsData) {
  ::testing::internal::CaptureStderr();
  auto r = run({{"null_default", "omit"}},
               {{"input", Json::array({{{"b", 1}, {"a", nullptr}}, {{"a", "x"}}})},
                {"extra", Json::array()},
                {"Z", Json::array({{{"k", 1.5}}})}},
               {{"props", {{"unused", 1}}}});
  // The capture ends before the first ASSERT. An early return with the capture still open would
  // break the next CaptureStderr, as gtest allows one at a time.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string expected = R"({"Z":[{"k":1.5}],"extra":[],"data":[{"a":null,"b":1},{"a":"x"}]})";
  EXPECT_EQ(document(), expected);
  // "content" is the field name when the config sets no output_field.
  EXPECT_EQ(sink().rows_of("c_output")[0].names(), std::vector<std::string>{"content"});
  EXPECT_NE(err.find("[spec][json_serializer] s: 1 props received, unused: unused\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[json_serializer s] handles received: Z(1), extra(0), input(2)\n"), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("[json_serializer s] documento generato: {} caratteri\n", expected.size())),
            std::string::npos)
      << err;
  auto c = completed();
  // Rows are counted over all ports, 1 from Z, 0 from extra and 2 from input, while the whole
  // document leaves as a single row.
  EXPECT_EQ(c.rows_in, 3u);
  EXPECT_EQ(c.rows_out, 1u);
}

TEST_F(JsonSerializerTest, EnvelopeOutputFieldAndPrettyText) {
  // Even with no port connected the node emits a document, the empty object.
  ASSERT_TRUE(run(Json::object(), {}).ok());
  EXPECT_EQ(document(), "{}");
  // Clears the first run's output. Without it document() would find two rows in the collector.
  SetUp();
  ASSERT_TRUE(run({{"envelope", "batch"}, {"output_field", "payload"}}, {}).ok());
  EXPECT_EQ(sink().rows_of("c_output")[0].names(), std::vector<std::string>{"payload"});
  EXPECT_EQ(document(), R"({"batch":{}})");
  SetUp();
  // Covers the empty shapes next to a filled one: an array without children takes the rows of its
  // handle whole, an array whose handle is not connected becomes [], and an object without
  // children becomes {}.
  Json tree = Json::array({Json{{"key", "list"}, {"type", "array"}, {"sourceHandle", "h"}},
                           Json{{"key", "none"}, {"type", "array"}, {"sourceHandle", "empty"}},
                           Json{{"key", "obj"}, {"type", "object"}},
                           Json{{"key", "s"}, {"type", "string"}, {"exprIr", literal("é\"\n")}}});
  // Pretty text indents by two spaces and keeps empty arrays and objects on one line. The é is
  // written as it is, while the quote and the line break are escaped.
  ASSERT_TRUE(run({{"pretty", true}, {"tree", tree}}, {{"h", Json::array({{{"a", 1}, {"b", Json::array({true})}}})}}).ok());
  EXPECT_EQ(document(), "{\n"
                        "  \"list\": [\n"
                        "    {\n"
                        "      \"a\": 1,\n"
                        "      \"b\": [\n"
                        "        true\n"
                        "      ]\n"
                        "    }\n"
                        "  ],\n"
                        "  \"none\": [],\n"
                        "  \"obj\": {},\n"
                        "  \"s\": \"é\\\"\\n\"\n"
                        "}");
}

// Once mappings are given, they decide what is written. "other" is connected but not mapped, so it
// is absent, and "nothing" is mapped but not connected, so it gives an empty array. An empty
// mapping, as for "input", passes its rows whole under "data".
TEST_F(JsonSerializerTest, MappingsModeWritesOnlyMappedHandles) {
  // With dedup, the second order falls away although its customer is " A " and not "A":
  // surrounding spaces do not make a row different. In the third order "x" is no integer, so
  // to_int yields no value and "omit" drops the member n, leaving {"c":"B"}.
  Json mappings = {{"orders", {{"fields", Json::array({Json{{"jsonKey", "c"}, {"sourceField", "customer"}},
                                                       Json{{"jsonKey", "n"}, {"sourceField", "n"}, {"transform", "to_int"}}})},
                               {"dedup", true}}},
                   {"input", Json::object()},
                   {"nothing", Json::object()}};
  auto r = run({{"mappings", mappings}, {"null_default", "omit"}},
               {{"orders", Json::array({{{"customer", "A"}, {"n", "1"}}, {{"customer", " A "}, {"n", "1"}},
                                        {{"customer", "B"}, {"n", "x"}}})},
                {"input", Json::array({{{"z", 1}, {"a", 2}}})},
                {"other", Json::array({{{"q", 1}}})}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(document(), R"({"data":[{"a":2,"z":1}],"nothing":[],"orders":[{"c":"A","n":1},{"c":"B"}]})");
}

// One tree holds a case for each rule, and the whole text is compared, so member order counts as
// well as the values.
TEST_F(JsonSerializerTest, TreeModeGroupsNestsAndConvertsValues) {
  Json amount = {{"key", "amount"}, {"sourceHandle", "orders"}, {"sourceField", "amount"}};
  // The nested array names the same handle as its grouped parent and sees only the rows of the
  // current group: customer A gets the amounts 1 and 3, not all four.
  Json items = {{"key", "items"}, {"type", "array"}, {"sourceHandle", "orders"}, {"children", Json::array({amount})}};
  Json name = {{"key", "name"}, {"sourceHandle", "orders"}, {"sourceField", "customer"}};
  // Groups come in the order their key first appears. The last order has no customer and forms a
  // group of its own, whose name is written as "" because null_default is "empty".
  Json customers = {{"key", "customers"}, {"type", "array"}, {"sourceHandle", "orders"}, {"groupBy", "customer"},
                    {"children", Json::array({name, items})}};
  Json n = {{"key", "n"}, {"type", "number"}, {"sourceHandle", "meta"}, {"sourceField", "n"}};
  Json f = {{"key", "f"}, {"type", "number"}, {"sourceHandle", "meta"}, {"sourceField", "f"}};
  Json bad = {{"key", "bad"}, {"type", "number"}, {"sourceHandle", "meta"}, {"sourceField", "word"}};
  // The accented Italian "Sì" is accepted as true when types are applied.
  Json yes = {{"key", "yes"}, {"type", "boolean"}, {"sourceHandle", "meta"}, {"sourceField", "si"}};
  Json s = {{"key", "s"}, {"type", "string"}, {"sourceHandle", "meta"}, {"sourceField", "flag"}};
  // The text "false" as a condition leaves the member out. The match depends on letter case, since
  // "False" on the next member lets it through.
  Json hidden = {{"key", "hidden"}, {"exprIr", literal(1)}, {"conditionIr", literal("false")}};
  // No type is declared here, so " 42 " keeps its spaces even with apply_types on.
  Json shown = {{"key", "shown"}, {"sourceHandle", "meta"}, {"exprIr", row_field_ref("n")}, {"conditionIr", literal("False")}};
  Json nothing = {{"key", "nothing"}};
  // An array with children but no handle has no rows to repeat over and yields exactly one
  // element. Its child has neither source nor expression, so its value is null and is written as
  // "".
  Json one = {{"key", "one"}, {"type", "array"}, {"children", Json::array({nothing})}};
  // Repeats the key "n" from earlier in the tree. The later value wins, but the member keeps its
  // first position, right after "customers".
  Json dup = {{"key", "n"}, {"exprIr", literal("later")}};
  Json tree = Json::array({customers, n, f, bad, yes, s, hidden, shown, one, dup});
  Json orders = Json::array({{{"customer", "A"}, {"amount", 1}}, {{"customer", "B"}, {"amount", 2}},
                             {{"customer", "A"}, {"amount", 3}}, {{"amount", 4}}});
  Json meta = Json::array({{{"n", " 42 "}, {"f", "4.5"}, {"word", "abc"}, {"si", "Sì"}, {"flag", false}}});
  auto r = run({{"tree", tree}, {"apply_types", true}, {"null_default", "empty"}}, {{"orders", orders}, {"meta", meta}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(document(),
            R"({"customers":[{"name":"A","items":[{"amount":1},{"amount":3}]},{"name":"B","items":[{"amount":2}]},)"
            R"({"name":"","items":[{"amount":4}]}],"n":"later","f":4.5,"bad":"abc","yes":true,"s":"false",)"
            R"("shown":" 42 ","one":[{"nothing":""}]})");
  auto logs = node_events<monitor::NodeLog>("s");
  // A single entry also proves that the fields that did convert, such as f and yes, raised no
  // warning.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "field 'bad': 1 value(s) could not be converted to number and were kept as they are");
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[0].target, "panel");

  // Without apply_types values pass as they are; "omit" leaves null values out.
  SetUp();
  // The field n is still declared a number, yet its text stays " 42 " because the declared type
  // has no effect unless apply_types is set.
  ASSERT_TRUE(run({{"tree", Json::array({n, nothing})}, {"null_default", "omit"}}, {{"meta", meta}}).ok());
  EXPECT_EQ(document(), R"({"n":" 42 "})");
}

// Runs the same unwritable row under three on_error settings: the default sends one row to reject
// and the session succeeds, "null" sends a null document to output, and "stop" fails the session.
TEST_F(JsonSerializerTest, AFailedWriteFollowsOnError) {
  // A text that is not UTF-8 cannot be written as JSON.
  Json rows = Json::array({{{"t", "\xC3\x28"}}});
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The error therefore
  // points at index 0, where the sequence begins.
  ASSERT_TRUE(run(Json::object(), {{"input", rows}}).ok());
  EXPECT_TRUE(sink().rows_of("c_output").empty());
  auto rejected = sink().rows_of("c_reject");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(text_field(rejected[0], "_json_error"), "serialization failed: invalid UTF-8 byte at index 0: 0xC3");
  EXPECT_EQ(completed().rows_rejected, 1u);

  SetUp();
  // The null document still uses the configured field name and counts as a row out, not as a
  // rejected one.
  ASSERT_TRUE(run({{"on_error", "null"}, {"output_field", "doc"}}, {{"input", rows}}).ok());
  auto out = sink().rows_of("c_output");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].names(), std::vector<std::string>{"doc"});
  EXPECT_TRUE(out[0].values[0].is_null());
  EXPECT_EQ(completed().rows_out, 1u);

  SetUp();
  EXPECT_FALSE(run({{"on_error", "stop"}}, {{"input", rows}}).ok());
  EXPECT_EQ(failure_of("s"), "json_serializer s: serialization failed: invalid UTF-8 byte at index 0: 0xC3");
}

// If the node drained port "a" before reading "b", the generator would block on the full channel
// of "b" and never finish "a", and the lane would hang. 5000 rows are enough to fill a channel.
TEST_F(JsonSerializerTest, OneUpstreamFeedingTwoPortsDoesNotStall) {
  // More rows than a channel holds go to both ports at once.
  std::vector<plan::NodePlan> nodes{node("gen", "test_generator", {{"rows", 5000}}),
                                    node("s", "json_serializer", Json::object(), Json{{"config", Json::object()}}),
                                    node("c_output", "test_collector")};
  std::vector<plan::EdgePlan> edges{edge("gen", "output", "s", "a"), edge("gen", "output", "s", "b"),
                                    edge("s", "output", "c_output", "input")};
  auto r = run_session(lane("L", std::move(nodes), std::move(edges)));
  ASSERT_TRUE(r.ok()) << r.error();
  Json doc = Json::parse(document());
  ASSERT_EQ(doc["a"].size(), 5000u);
  ASSERT_EQ(doc["b"].size(), 5000u);
  // The generator counts n from 1, so index 4999 holds 5000. Checking the last row of one port and
  // the first of the other shows that neither lost its ends.
  EXPECT_EQ(doc["a"][4999]["n"], 5000);
  EXPECT_EQ(doc["b"][0]["n"], 1);
}

TEST_F(JsonSerializerTest, SettingsThatCannotBeReadFailTheNode) {
  // Each case pairs a config, and extra spec members where needed, with the exact reason expected
  // after "invalid config: ".
  const struct {
    Json config;
    Json envelope;
    const char* error;
  } cases[] = {
      {Json(), Json::object(), "invalid type: null, expected struct SerPlan"},
      {Json{{"pretty", "true"}}, Json::object(), "invalid type: string \"true\", expected a boolean"},
      {Json{{"envelope", nullptr}}, Json::object(), "invalid type: null, expected a string"},
      {Json{{"mappings", Json::array()}}, Json::object(), "invalid type: sequence, expected a map"},
      {Json{{"tree", Json::array({Json{{"children", Json::array({Json{{"groupBy", 1}}})}}})}}, Json::object(),
       "invalid type: integer `1`, expected a string"},
      {Json::array({"a", false, "", "null", "reject", Json::array(), Json::object(), false, 1}), Json::object(),
       "invalid length 9, expected fewer elements in array"},
      {Json{{"pretty", true}}, Json{{"repeatedMembers", Json::array({"/config/pretty"})}}, "duplicate field `pretty`"},
  };
  // The loop uses EXPECT throughout, so a failing case still ends its stderr capture and the next
  // one can start.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run(c.config, {}, c.envelope).ok()) << c.error;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure_of("s"), fmt::format("json_serializer s: invalid config: {}", c.error));
    EXPECT_EQ(err.find("[spec]"), std::string::npos) << err;
    // failure_of() returns the first matching event, so the events of this case must be gone
    // before the next case runs.
    SetUp();
  }
  // The array form, with trailing members left out.
  ASSERT_TRUE(run(Json::array({"out", false, "wrap"}), {}).ok());
  // In the array form members are read by position, and the first one is the output field.
  EXPECT_EQ(sink().rows_of("c_output")[0].names(), std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace velmora::engine::test
