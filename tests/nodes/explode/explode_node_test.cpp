// The explode node: elements of a field's array or object (JSON value or JSON text) become
// rows with the empty, primitive, limit, parent and mapping rules; refusals; the dataset source.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Runs one-lane plans with an explode node through the engine and compares the rows it emits,
// written as text, with the expected ones. explode() builds the lane, runs it and returns the
// run's result with the rows of both collectors, while flow() supplies the props that read the
// field "items". The table tests call explode() once per case, so it clears the collected rows
// before each run; without that, rows of an earlier case would show up in the next. Tests that
// need another lane, such as one without input, call run_session themselves.
class ExplodeNode : public EngineTest {
 protected:
  struct Outcome {
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
  };
  // src -> x -> c (output), r (reject)
  Outcome explode(Json rows, Json props) {
    sink().clear();
    // Both ports of x are connected, so a row the node turns away can be compared as text and not
    // just counted.
    auto r = run_session(lane("L",
                              {node("src", "test_rows", {{"rows", std::move(rows)}}),
                               node("x", "explode", Json::object(), Json{{"props", std::move(props)}}),
                               node("c", "test_collector"), node("r", "test_collector")},
                              {edge("src", "output", "x", "input"), edge("x", "output", "c", "input"),
                               edge("x", "reject", "r", "input")}));
    // Moving r first is harmless: the two row lists are read from the sink, not from the result.
    return {std::move(r), rows_text(sink().rows_of("c")), rows_text(sink().rows_of("r"))};
  }
};

Json flow(Json extra = Json::object()) {
  Json p = {{"explodeSource", "flow_field"}, {"flowField", "items"}};
  // Assignment by key lets a case replace a base prop as well as add one: flow({{"limit", "2"}})
  // yields three props, and an "explodeSource" in extra would override "flow_field".
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// A depth of 2 gives "[[1]]".
std::string deep_json_text(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST_F(ExplodeNode, FieldSourceCases) {
  struct Case {
    const char* name;
    Json rows;
    Json props;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
  };
  const Json objects = Json::array({{{"a", 1}}, {{"a", 2}, {"b", "x"}}});
  // Object elements become rows with their own fields, other elements a row with the single field
  // "value". The limit starts afresh for each incoming row: with limit 2, the lists 1 to 5 and 6
  // to 8 give 1, 2, 6, 7. With the parent included, a field of the same name keeps the parent's
  // position but takes the element's value: value=9, k=0 and the element 1 give value=1,k=0.
  const Case cases[] = {
      {"array of objects", Json::array({{{"id", 1}, {"items", objects}}}), flow(), {"a=1", "a=2,b=x"}, {}},
      {"with the parent, the field left out", Json::array({{{"id", 1}, {"items", objects}, {"z", true}}}),
       flow({{"includeParent", true}}), {"id=1,z=true,a=1", "id=1,z=true,a=2,b=x"}, {}},
      {"JSON text of numbers", Json::array({{{"items", " [1, 2] "}}}), flow(), {"value=1", "value=2"}, {}},
      {"text that is no JSON is wrapped", Json::array({{{"items", "abc"}}}), flow(), {"value=abc"}, {}},
      {"skipped primitive goes to reject", Json::array({{{"items", "abc"}}}), flow({{"onPrimitive", "skip"}}), {},
       {"items=abc"}},
      {"a number text under array is wrapped as it stands", Json::array({{{"items", "5"}}}), flow(), {"value=5"}, {}},
      {"an object under array is a primitive", Json::array({{{"items", {{"a", 1}}}}}), flow(),
       {"value={\"a\":1}"}, {}},
      {"object entries", Json::array({{{"items", {{"a", 1}, {"b", {2}}}}}}), flow({{"structureType", "object_entries"}}),
       {"key=a,value=1", "key=b,value=[2]"}, {}},
      {"object values", Json::array({{{"items", {{"a", {{"x", 1}}}, {"b", 7}}}}}),
       flow({{"structureType", "object_values"}}), {"x=1", "value=7"}, {}},
      {"empty array, null row with the parent", Json::array({{{"id", 1}, {"items", Json::array()}}}),
       flow({{"onEmpty", "null_row"}, {"includeParent", true}}), {"id=1"}, {}},
      {"empty array skipped to reject", Json::array({{{"id", 1}, {"items", Json::array()}}}), flow(), {},
       {"id=1,items=[]"}},
      {"missing and null fields go to reject", Json::array({{{"id", 1}}, {{"id", 2}, {"items", nullptr}}}), flow(), {},
       {"id=1", "id=2,items=null"}},
      {"limit per incoming row", Json::array({{{"items", {1, 2, 3, 4, 5}}}, {{"items", {6, 7, 8}}}}),
       flow({{"limit", "2"}}), {"value=1", "value=2", "value=6", "value=7"}, {}},
      {"an element field replaces a parent field in place", Json::array({{{"value", 9}, {"items", {1}}, {"k", 0}}}),
       flow({{"includeParent", true}}), {"value=1,k=0"}, {}},
      {"a capitalised type still wraps primitives", Json::array({{{"items", 4}}}), flow({{"structureType", "Array"}}),
       {"value=4"}, {}},
      {"a mapping given as an array is ignored", Json::array({{{"items", {{{"a", 1}}}}}}),
       flow({{"explodeMapping", Json::array({{{"sourceField", "a"}, {"outputName", "b"}}})}}), {"a=1"}, {}},
      {"the mapping comes before the merge", Json::array({{{"id", 1}, {"items", {{{"a", 1}}}}}}),
       flow({{"includeParent", true}, {"explodeMapping", R"([{"sourceField":"a","outputName":"b"}])"}}), {"id=1,b=1"},
       {}},
      // Nested deeper than the reader allows: not JSON, so a primitive.
      {"too deep a text is a primitive", Json::array({{{"items", deep_json_text(400)}}}), flow(),
       {"value=" + deep_json_text(400)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = explode(c.rows, c.props);
    // Must hold before value() is read below.
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.rejected, c.rejected);
    // The node's own statistic has to agree with the rows that arrived at the reject collector.
    EXPECT_EQ(o.result.value().at("x").rows_rejected, c.rejected.size());
  }
}

TEST_F(ExplodeNode, Refusals) {
  struct Case {
    Json rows;
    Json props;
    std::string message;
  };
  // Cases with an empty row list are refused on their settings, before a row is needed; the others
  // fail on the value in their row. The order of checks matters: the json_path and mapping cases
  // name no source, so they would fall to the default source without a dataset, yet their own
  // message is the one expected. An unknown type such as 'Array' surfaces once there is a
  // collection to explode; a primitive still passes under it, as the case table above shows.
  const Case cases[] = {
      {Json::array(), {{"explodeSource", "lane_var"}},
       "explode x: the 'lane variable' source is not supported. Load the data into a Materialize and read it from there."},
      {Json::array(), {{"structureType", "json_path"}},
       "explode x: the 'json_path' type is not supported. To navigate a nested structure use a JSON Parser upstream, then "
       "explode the resulting array field."},
      {Json::array(), {{"explodeSource", "Flow_field"}}, "explode x: unknown source 'Flow_field'"},
      {Json::array(), {{"explodeSource", "flow_field"}}, "explode x: no field to explode. Select it in the panel."},
      {Json::array(), {{"explodeSource", "materialize"}},
       "explode x: 'Materialize' source without a dataset name. Select it in the panel."},
      {Json::array(), {{"explodeMapping", "{"}}, "explode x: invalid field mapping: "},
      {Json::array({{{"items", nullptr}}}), flow({{"onEmpty", "error"}}), "explode x: field 'items' is null"},
      {Json::array({{{"items", "[]"}}}), flow({{"onEmpty", "error"}}), "explode x: field 'items' produces an empty structure"},
      {Json::array({{{"items", 2.5}}}), flow({{"onPrimitive", "error"}}), "explode: the field is not a collection (value: 2.5)"},
      {Json::array({{{"items", "[1]"}}}), flow({{"structureType", "Array"}}), "explode: unknown structure type 'Array'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = explode(c.rows, c.props);
    ASSERT_FALSE(o.result.ok());
    // rfind with position 0 tests for a prefix, so a case may leave out the end of a message, as
    // the mapping case does with the detail after the colon.
    EXPECT_EQ(o.result.error().rfind("Node x failed: " + c.message, 0), 0u) << o.result.error();
  }
}

TEST_F(ExplodeNode, FieldSourceWithoutInputIsRefused) {
  // The lane has no edges at all, so a source that reads a field of incoming rows has nothing to
  // read from.
  auto r = run_session(lane("L", {node("x", "explode", Json::object(), Json{{"props", flow()}})}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node x failed: explode x: no connected input.");
}

TEST_F(ExplodeNode, UnconvertedMappedValuesAreWarnedOncePerField) {
  ::testing::internal::CaptureStderr();
  // Of the three values "a", "b" and 3, two cannot become integers, hence the 2 in the warning
  // below.
  Outcome o = explode(Json::array({{{"items", {{{"n", "a"}}, {{"n", "b"}}, {{"n", 3}}}}}}),
                      flow({{"explodeMapping", R"([{"sourceField":"n","type":"integer"}])"}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  // A failed conversion neither drops nor rejects the row; the original text goes through.
  EXPECT_EQ(o.out, (std::vector<std::string>{"n=a", "n=b", "n=3"}));
  const std::string warning = "field 'n': 2 value(s) could not be converted to integer and were kept as they are";
  // On stderr the warning carries the node's prefix, while the log event compared below holds the
  // bare message.
  EXPECT_NE(err.find("[explode] x: " + warning + "\n"), std::string::npos) << err;
  std::size_t logs = 0;
  for (const auto& log : events_of_kind<monitor::NodeLog>()) {
    if (log.message == warning && log.level == "warn") ++logs;
  }
  // Two values failed but one event is sent, so the count is gathered over the run and reported
  // per field.
  EXPECT_EQ(logs, 1u);
  auto stats = events_of_kind<monitor::NodeOutputStats>();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].counts.at("output"), 3u);
}

TEST_F(ExplodeNode, AClosedDownstreamEndsTheNodeNormally) {
  Json items = Json::array();
  // Two rows of 3000 elements give the node 6000 rows to send, so that it still has output left
  // when its consumer is gone.
  for (int i = 0; i < 3000; ++i) items.push_back(i);
  auto r = run_session(lane("L",
                            {node("src", "test_rows", {{"rows", Json::array({{{"items", items}}, {{"items", items}}})}}),
                             node("x", "explode", Json::object(), Json{{"props", flow()}}), node("gone", "no_such_kind")},
                            {edge("src", "output", "x", "input"), edge("x", "output", "gone", "input")}));
  // The run fails because of the node of unknown kind.
  ASSERT_FALSE(r.ok());
  // x must not be blamed for it: losing its consumer ends the node without an error of its own.
  EXPECT_EQ(r.error().find("Node x"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace velmora::engine::test
