// The json_parser node in a lane: flows and items, typed fields, missing values, parent
// fields, reject rows and counts, hostile documents, the end-of-input warnings and the
// settings it refuses.
#include "nodes/json_parser/json_parser_node.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// "name=Kind:text" per field; Null as "name=null".
std::string typed_row(const plan::Row& row) {
  // Indexed by the numeric value of v.kind(), so the order must follow the enum of plan::Value; a
  // kind inserted there without a change here would shift the names after it.
  static const char* kinds[] = {"Null", "Bool", "Int", "Float", "Decimal", "String", "Date", "DateTime", "Json"};
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    const plan::Value& v = row.values[i];
    // Null is printed without a kind, which keeps it distinct from the text "null", printed as
    // "String:null".
    out += v.is_null() ? fmt::format("{}=null", row.names()[i])
                       : fmt::format("{}={}:{}", row.names()[i], kinds[static_cast<int>(v.kind())], plan::value_to_text(v));
  }
  return out;
}
std::vector<std::string> typed_rows(const std::vector<plan::Row>& rows) {
  std::vector<std::string> out;
  for (const plan::Row& r : rows) out.push_back(typed_row(r));
  return out;
}

// An empty type is still written into the field. The tests use it for "no conversion": the value
// then keeps the kind it has in the document.
Json field(const char* name, const char* path, const char* type = "", Json extra = Json::object()) {
  Json f = {{"name", name}, {"jsonPath", path}, {"type", type}};
  // Runs last, so a member in extra replaces a name, path or type set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
  return f;
}

// Each test calls run() first and then reads what the session left behind: rows from the sink by
// collector id, and counts, failures and warnings from the recorded events of node "p".
class JsonParserTest : public EngineTest {
 protected:
  // Rows into the parser "p"; each listed port to a collector "c_<port>".
  Result<SessionNodeStats> run(Json config, Json rows, std::vector<std::string> ports, Json envelope_extra = Json::object(),
                               bool connect_input = true) {
    // The config sits under "config", and the extra members go beside it, not inside. That is
    // where "repeatedMembers" has to be, with pointers that begin at "/config".
    Json spec = {{"config", std::move(config)}};
    for (auto it = envelope_extra.begin(); it != envelope_extra.end(); ++it) spec[it.key()] = it.value();
    std::vector<plan::NodePlan> nodes{node("src", "test_rows", {{"rows", std::move(rows)}}),
                                      node("p", "json_parser", Json::object(), std::move(spec))};
    std::vector<plan::EdgePlan> edges;
    // Without this edge the source node stays in the lane but feeds nothing, which is how the
    // missing input is tested.
    if (connect_input) edges.push_back(edge("src", "output", "p", "input"));
    // A flow whose port is not listed gets no edge and no collector; its rows can then be seen
    // only in the counts.
    for (const std::string& port : ports) {
      nodes.push_back(node("c_" + port, "test_collector"));
      edges.push_back(edge("p", port, "c_" + port, "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // Gives the first failure recorded for the node, or an empty string if it did not fail, so a
  // test that expects an error sees a plain mismatch.
  std::string failure_of(const std::string& node_id) {
    for (const auto& f : events_of_kind<monitor::NodeFailed>()) {
      if (f.node_id == node_id) return f.error;
    }
    return "";
  }
  // EXPECT does not stop the test, so the empty case needs its own return before c[0] is touched.
  monitor::NodeStats completed() {
    auto c = node_events<monitor::NodeCompleted>("p");
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? monitor::NodeStats{} : c[0].stats;
  }
  // Takes in each log of the parser, whatever its level, and expects it to be a warning for the
  // panel. An empty result therefore means the node logged nothing.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& log : node_events<monitor::NodeLog>("p")) {
      EXPECT_EQ(log.level, "warn");
      EXPECT_EQ(log.target, "panel");
      out.push_back(log.message);
    }
    return out;
  }
};

// One input row feeds three flows: "orders" yields two rows, "first" and "whole" one each, hence
// rows_out 4 for rows_in 1.
TEST_F(JsonParserTest, FlowsTurnDocumentsIntoTypedRows) {
  // The defaults go through the field's type as well: " 3 " becomes Int 3, while "x" is no integer
  // and ends as null without a conversion warning. The onMissing value "other" acts like none
  // given and leaves null.
  Json orders = {{"id", "orders"},
                 {"label", "Orders"},
                 {"jsonPath", "$.orders[*]"},
                 {"isArray", true},
                 {"mergeParent", true},
                 {"fields", Json::array({field("id", "$.orders[*].id", "integer"), field("amount", "amount", "number"),
                                         field("who", "$.customer.name", "string", {{"transform", "uppercase"}}),
                                         field("extra", "extra"), field("note", "note", "", {{"onMissing", "default"}, {"defaultValue", "n/a"}}),
                                         field("qty", "qty", "integer", {{"onMissing", "default"}, {"defaultValue", " 3 "}}),
                                         field("bad", "bad", "integer", {{"onMissing", "default"}, {"defaultValue", "x"}}),
                                         field("flag", "flag", "", {{"onMissing", "other"}})})}};
  // Without isArray a path that reaches an array takes just its first element, so the order with
  // id "2" does not appear here.
  Json first = {{"id", "first"}, {"jsonPath", "$.orders"}, {"fields", Json::array({field("id", "id")})}};
  // With isArray on a path that reaches an object, the object itself is the single item. The path
  // "$" then names that item: as "string" it gives the JSON text, as "object" a Json value.
  Json whole = {{"id", "whole"}, {"jsonPath", "$.customer"}, {"isArray", true},
                {"fields", Json::array({field("c", "$", "string"), field("o", "$", "object")})}};
  // The second order carries its numbers as text. Type "number" turns "7" into an Int, not a
  // Float, and the absent "extra" becomes null.
  Json doc = {{"customer", {{"name", "ann"}}},
              {"orders", Json::array({{{"id", 1}, {"amount", 1.5}, {"extra", {1, 2}}},
                                      {{"id", "2"}, {"amount", "7"}, {"id2", 0}}})}};
  // The parent's id 10 collides with the flow's id and loses. The payload is not copied into the
  // merged rows, although it is a parent field too; only "source" follows.
  Json rows = Json::array({{{"id", 10}, {"payload", doc.dump()}, {"source", "s"}}});
  auto r = run({{"sourceField", "payload"}, {"flows", Json::array({orders, first, whole})}}, rows,
               {"orders", "first", "whole"});
  ASSERT_TRUE(r.ok()) << r.error();
  // The flow's id keeps its value over the parent's; the parent's other fields follow.
  EXPECT_EQ(typed_rows(sink().rows_of("c_orders")),
            (std::vector<std::string>{
                "id=Int:1,amount=Float:1.5,who=String:ANN,extra=Json:[1,2],note=String:n/a,qty=Int:3,bad=null,flag=null,"
                "source=String:s",
                "id=Int:2,amount=Int:7,who=String:ANN,extra=null,note=String:n/a,qty=Int:3,bad=null,flag=null,"
                "source=String:s"}));
  EXPECT_EQ(typed_rows(sink().rows_of("c_first")), (std::vector<std::string>{"id=Int:1"}));
  EXPECT_EQ(typed_rows(sink().rows_of("c_whole")),
            (std::vector<std::string>{R"(c=String:{"name":"ann"},o=Json:{"name":"ann"})"}));
  auto c = completed();
  EXPECT_EQ(c.rows_in, 1u);
  EXPECT_EQ(c.rows_out, 4u);
  EXPECT_EQ(c.rows_rejected, 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(JsonParserTest, ArraysNumbersAndSourceValuesOfOtherKinds) {
  Json flow = {{"id", "out"}, {"jsonPath", "$"}, {"isArray", true}, {"fields", Json::array({field("v", "$")})}};
  // "a" is mapped twice, from "a" and then from "i". For the item {"a":1,"i":1.0} the later value
  // wins, giving Float 1 in the first column, while the typed "i" turns the same 1.0 into Int 1.
  Json flow_first = {{"id", "first"}, {"jsonPath", "$"}, {"fields", Json::array({field("a", "a"), field("i", "i", "integer"), field("a", "i")})}};
  // A Json field is read as it is, an Int as its number; an empty array gives no row. A name
  // given twice keeps its first place and takes the later value.
  Json rows = Json::array({{{"d", "[]"}},
                           {{"d", "[9223372036854775807, 9223372036854775808, -1, null, true]"}},
                           {{"d", 5}},
                           {{"d", Json::array({{{"a", 1}, {"i", 1.0}}, {{"a", 2}}})}}});
  auto r = run({{"sourceField", "d"}, {"flows", Json::array({flow, flow_first})}}, rows, {"out", "first"});
  ASSERT_TRUE(r.ok()) << r.error();
  // The first number is the largest signed 64-bit integer; one more no longer fits and becomes a
  // Float. A null element still produces a row, with a null value, so the four inputs give 0 + 5 +
  // 1 + 2 rows.
  EXPECT_EQ(typed_rows(sink().rows_of("c_out")),
            (std::vector<std::string>{"v=Int:9223372036854775807", "v=Float:9223372036854775808", "v=Int:-1", "v=null",
                                      "v=Bool:true", "v=Int:5", R"(v=Json:{"a":1,"i":1.0})", R"(v=Json:{"a":2})"}));
  // Three rows for four inputs, as the empty array has no first element. The number items have no
  // members, so both fields are null.
  EXPECT_EQ(typed_rows(sink().rows_of("c_first")),
            (std::vector<std::string>{"a=null,i=null", "a=null,i=null", "a=Float:1,i=Int:1"}));
}

TEST_F(JsonParserTest, UnreadableAndHostileDocumentsAreRejectedNeverFatal) {
  // The brackets balance, so this is well-formed JSON, and its nesting depth alone gets it
  // rejected.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Rows 1 and 2 lack the source value, one by absence and one by null. Row 3 holds two documents
  // in one text, and in row 5 the byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue.
  // Row 6 is readable and shows that the node goes on after the failures.
  Json rows = Json::array({{{"n", 1}, {"other", "x"}},
                           {{"n", 2}, {"d", nullptr}},
                           {{"n", 3}, {"d", "{\"a\":1} {\"a\":2}"}},
                           {{"n", 4}, {"d", deep}},
                           {{"n", 5}, {"d", "{\"a\":\"\xC3\x28\"}"}},
                           {{"n", 6}, {"d", "{\"a\":1}"}}});
  Json flow = {{"id", "out"}, {"fields", Json::array({field("a", "a")})}};
  auto r = run({{"sourceField", "d"}, {"hasReject", true}, {"flows", Json::array({flow})}}, rows, {"out", "reject"});
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> reasons;
  for (const plan::Row& row : sink().rows_of("c_reject")) {
    // Pairing the reason with "n" checks the order of the reject rows along with their cause.
    reasons.push_back(fmt::format("{}:{}", int_field(row, "n"), text_field(row, "_reject_reason")));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"1:source_field_missing", "2:source_field_missing", "3:invalid_json",
                                               "4:invalid_json", "5:invalid_json"}));
  // The reject row is the input row with the reason appended.
  EXPECT_EQ(typed_row(sink().rows_of("c_reject")[0]), "n=Int:1,other=String:x,_reject_reason=String:source_field_missing");
  EXPECT_EQ(typed_rows(sink().rows_of("c_out")), (std::vector<std::string>{"a=Int:1"}));
  auto c = completed();
  EXPECT_EQ(c.rows_rejected, 5u);
  EXPECT_EQ(c.rows_out, 1u);
  // The warning about discarded rows belongs to the mode without reject; here the rows are kept on
  // the reject port.
  EXPECT_TRUE(warnings().empty());
}

// The reject port has an edge here, but "hasReject" is not set, so nothing arrives there. The
// absent field and both broken texts share one warning with the count 3.
TEST_F(JsonParserTest, WithoutRejectUnreadableRowsAreCountedAndReportedOnce) {
  Json rows = Json::array({{{"d", "nope"}}, {{"x", 1}}, {{"d", "["}}});
  Json flow = {{"id", "out"}, {"fields", Json::array({field("a", "a")})}};
  auto r = run({{"sourceField", "d"}, {"flows", Json::array({flow})}}, rows, {"out", "reject"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(sink().rows_of("c_reject").empty());
  EXPECT_EQ(completed().rows_rejected, 3u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "3 row(s) without a readable JSON in 'd' were discarded (enable Reject to keep them)"}));
}

TEST_F(JsonParserTest, MissingValuesSkipOrRejectTheItem) {
  // Only the first item survives. A "b" that is null counts as missing just like an absent one,
  // and items dropped by "skip" are not counted as rejected.
  Json skip = {{"id", "skip"}, {"jsonPath", "$.items"}, {"isArray", true},
               {"fields", Json::array({field("a", "a"), field("b", "b", "", {{"onMissing", "skip"}})})}};
  // The label, not the id "req", ends up in "_source_flow". The parent field "k" is merged into
  // accepted rows only.
  Json required = {{"id", "req"}, {"label", "Required"}, {"jsonPath", "$.items"}, {"isArray", true}, {"mergeParent", true},
                   {"fields", Json::array({field("b", "b", "", {{"onMissing", "error"}}), field("a", "a")})}};
  Json doc = {{"items", Json::array({{{"a", 1}, {"b", 2}}, {{"a", 3}}, {{"a", 4}, {"b", nullptr}}})}};
  Json rows = Json::array({{{"k", "p"}, {"d", doc.dump()}}});
  auto r = run({{"sourceField", "d"}, {"hasReject", true}, {"flows", Json::array({skip, required})}}, rows,
               {"skip", "req", "reject"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed_rows(sink().rows_of("c_skip")), (std::vector<std::string>{"a=Int:1,b=Int:2"}));
  EXPECT_EQ(typed_rows(sink().rows_of("c_req")), (std::vector<std::string>{"b=Int:2,a=Int:1,k=String:p"}));
  // The flow row as built, without parent fields, names its flow.
  EXPECT_EQ(typed_rows(sink().rows_of("c_reject")),
            (std::vector<std::string>{
                "b=null,a=Int:3,_reject_reason=String:missing_required_field,_source_flow=String:Required",
                "b=null,a=Int:4,_reject_reason=String:missing_required_field,_source_flow=String:Required"}));
  auto c = completed();
  // One row from each flow; both rejected rows come from the flow with "error".
  EXPECT_EQ(c.rows_out, 2u);
  EXPECT_EQ(c.rows_rejected, 2u);
}

// For "amount", flow "one" fails on "abc" and "4.5" and the second flow on "1,5", while "2"
// converts: 2 + 1 = 3.
TEST_F(JsonParserTest, ConversionFailuresAreSummedPerFieldNameAcrossFlows) {
  Json f1 = {{"id", "one"}, {"fields", Json::array({field("amount", "x", "integer"), field("z", "x", "boolean")})}};
  Json f2 = {{"id", "unconnected"}, {"fields", Json::array({field("amount", "y", "number")})}};
  Json rows = Json::array({{{"d", R"({"x":"abc","y":"1,5"})"}}, {{"d", R"({"x":"4.5","y":"2"})"}}});
  auto r = run({{"sourceField", "d"}, {"flows", Json::array({f1, f2})}}, rows, {"one"});
  ASSERT_TRUE(r.ok()) << r.error();
  // A value that cannot be converted stays in the row as its original text, so the column is a
  // String although its type says integer or boolean.
  EXPECT_EQ(typed_rows(sink().rows_of("c_one")),
            (std::vector<std::string>{"amount=String:abc,z=String:abc", "amount=String:4.5,z=String:4.5"}));
  // Rows to a port without an edge still count.
  EXPECT_EQ(completed().rows_out, 4u);
  // The counts for a shared name are summed, and the message names the type of the first flow,
  // integer, although one of the three failures was a conversion to number.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "field 'amount': 3 value(s) could not be converted to integer and were kept as they are",
                            "field 'z': 2 value(s) could not be converted to boolean and were kept as they are"}));
}

TEST_F(JsonParserTest, SettingsThatCannotBeUsedFailTheNode) {
  // A flow with only an id is enough for cases where something else must be refused.
  const Json flows = Json::array({Json{{"id", "out"}}});
  auto with_field = [](Json f) {
    return Json{{"sourceField", "d"}, {"flows", Json::array({Json{{"id", "o"}, {"fields", Json::array({std::move(f)})}}})}};
  };
  // Stands in for a config text with a member given twice, which a Json value cannot hold; the
  // pointer is all the node sees of it.
  auto repeated = [](const char* pointer) { return Json{{"repeatedMembers", Json::array({pointer})}}; };
  const struct {
    Json config;
    Json envelope;
    const char* error;
  } cases[] = {
      {Json(), Json::object(), "json_parser p: invalid config: invalid type: null, expected struct JsonParserConfig"},
      {Json{{"sourceField", "d"}, {"hasReject", "true"}, {"flows", flows}}, Json::object(),
       "json_parser p: invalid config: invalid type: string \"true\", expected a boolean"},
      {with_field(Json{{"name", "a"}, {"jsonPath", nullptr}}), Json::object(),
       "json_parser p: invalid config: invalid type: null, expected a string"},
      {Json{{"sourceField", "d"}, {"flows", flows}}, repeated("/config/sourceField"),
       "json_parser p: invalid config: duplicate field `sourceField`"},
      {with_field(Json{{"name", "a"}}), repeated("/config/flows/0/fields/0/name"),
       "json_parser p: invalid config: duplicate field `name`"},
      {Json{{"flows", flows}}, Json::object(), "json_parser p: source field not configured."},
      {Json{{"sourceField", "d"}, {"flows", Json::array()}}, Json::object(), "json_parser p: no flow configured."},
  };
  for (const auto& c : cases) {
    // No rows and no collectors are passed, so the failure must come from the settings and not
    // from a document.
    EXPECT_FALSE(run(c.config, Json::array(), {}, c.envelope).ok()) << c.error;
    EXPECT_EQ(failure_of("p"), c.error);
    // failure_of returns the first failure it finds, so the fixture is set up afresh to keep this
    // case's event from answering for the next one.
    SetUp();
  }
  // Unknown members (repeated or not) and a null default are accepted.
  Json accepted = with_field(Json{{"name", "a"}, {"defaultValue", nullptr}});
  // Also named as repeated in the next run: a repetition is refused for known members such as
  // "sourceField", not for this one.
  accepted["other"] = 1;
  EXPECT_TRUE(run(accepted, Json::array(), {}, repeated("/config/other")).ok());
  SetUp();
  // The same settings would be usable with an input; the last argument leaves the edge out, which
  // is the one thing refused here.
  EXPECT_FALSE(run(Json{{"sourceField", "d"}, {"flows", flows}}, Json::array(), {}, Json::object(), false).ok());
  EXPECT_EQ(failure_of("p"), "json_parser p requires a connected input");
}

}  // namespace
}  // namespace velmora::engine::test
