// The xml_parser node: flows to their ports, rejects and their reasons, missing values, the own
// transforms and field typing, end-of-input warnings and the start-up refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/row_text.h"
#include "nodes/xml_parser/xml_parser_node.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Each test runs a small lane through the engine: test_rows emits the given rows, xml_parser turns
// the documents in them into records, and a collector on each named port gathers the output. parse
// builds and runs the lane, then out reads the shared sink and warnings reads the events logged by
// node p. parse clears the sink first, so out shows the latest run only, and rows must be read
// before the next call. Most results are compared as name=value text.
class XmlParserNode : public EngineTest {
 protected:
  // test_rows -> xml_parser -> one collector per named output port ("c_<port>").
  Result<SessionNodeStats> parse(Json rows, Json config, std::vector<std::string> ports, bool connect_input = true) {
    sink().clear();
    std::vector<plan::NodePlan> nodes;
    std::vector<plan::EdgePlan> edges;
    // Without an input the rows are dropped and p gets no incoming edge, which is how
    // StartUpRefusals reaches the error about a missing connection.
    if (connect_input) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src", "output", "p", "input"));
    }
    // All settings go in through config and props stay empty; the "0 props received" line expected
    // in the first test depends on this.
    nodes.push_back(node("p", "xml_parser", Json::object(), {{"config", std::move(config)}}));
    for (const std::string& port : ports) {
      nodes.push_back(node("c_" + port, "test_collector"));
      edges.push_back(edge("p", port, "c_" + port, "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<std::string> out(const std::string& port) { return rows_text(sink().rows_of("c_" + port)); }
  // Log messages are taken whatever their level, so an empty list means that p logged nothing.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& log : node_events<monitor::NodeLog>("p")) out.push_back(log.message);
    return out;
  }
};

// Book 1 is complete, with spaces around the title and a comma in the price. Book 2 has no price.
// Book 3 has a blank title and no price, so it meets two missing-value rules at once.
const char* kBooks =
    "<catalog v=\"3\"><book id=\"1\"><title> A </title><price>1,234</price></book>"
    "<book id=\"2\"><title>B</title></book><book id=\"3\"><title>  </title></book></catalog>";

TEST_F(XmlParserNode, FlowsRejectsAndMissingValues) {
  // Relative paths start at the record, while /catalog/@v reaches from each book back to the root,
  // so v repeats on every record. A title of blanks counts as missing once trimmed.
  const Json fields = Json::array({
      {{"name", "id"}, {"xpath", "@id"}},
      {{"name", "title"}, {"xpath", "title"}, {"onMissing", "error"}},
      {{"name", "price"}, {"xpath", "price"}, {"transform", "to_integer"}, {"onMissing", "default"}, {"defaultValue", "0"}},
      {{"name", "v"}, {"xpath", "/catalog/@v"}},
  });
  // first is not repeating, so it takes only the first of the three books. none matches nothing,
  // which is neither a reject nor an error. Only books has a label.
  const Json config = {
      {"sourceField", "doc"},
      {"hasReject", true},
      {"flows", Json::array({{{"id", "books"}, {"label", "Books"}, {"xpath", "/catalog/book"}, {"isRepeating", true},
                              {"fields", fields}},
                             {{"id", "first"}, {"xpath", "book"}, {"fields", Json::array({{{"name", "id"}, {"xpath", "@id"}}})}},
                             {{"id", "none"}, {"xpath", "/catalog/magazine"}, {"fields", fields}}})},
  };
  // Row 1 is readable; the others each try another input: no doc field, a tag left open,
  // mismatched tags, empty text and a number.
  const Json rows = Json::array({{{"doc", kBooks}, {"n", 1}},
                                 {{"n", 2}},
                                 {{"doc", "<broken>"}, {"n", 3}},
                                 {{"doc", "<a></b>"}, {"n", 4}},
                                 {{"doc", ""}, {"n", 5}},
                                 {{"doc", 42}, {"n", 6}}});
  ::testing::internal::CaptureStderr();
  auto r = parse(rows, config, {"books", "first", "none", "reject"});
  // The capture is closed before the first assert, because an early return would leave it open and
  // break the next test that captures stderr.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(out("books"), (std::vector<std::string>{"id=1,title=A,price=1234,v=3", "id=2,title=B,price=0,v=3"}));
  EXPECT_EQ(out("first"), std::vector<std::string>{"id=1"});
  EXPECT_TRUE(out("none").empty());
  // A rejected record carries its own fields and names its flow by the label Books, not by the id
  // books. A rejected document keeps the input row and has no _source_flow. The number 42 is
  // present but not XML, so its reason is invalid_xml and not source_field_missing.
  EXPECT_EQ(out("reject"), (std::vector<std::string>{
                               "id=3,title=null,price=0,v=3,_reject_reason=missing_required_field,_source_flow=Books",
                               "n=2,_reject_reason=source_field_missing",
                               "doc=<a></b>,n=4,_reject_reason=invalid_xml",
                               "doc=,n=5,_reject_reason=invalid_xml",
                               "doc=42,n=6,_reject_reason=invalid_xml",
                           }));
  const auto& stats = r.value().at("p");
  EXPECT_EQ(stats.rows_in, 6u);
  // Two rows from books and one from first; rejected rows are not counted here even though they
  // leave through a port.
  EXPECT_EQ(stats.rows_out, 3u);
  EXPECT_EQ(stats.rows_rejected, 5u);  // "<broken>" is left open: read, but it holds no record
  EXPECT_TRUE(warnings().empty());
  EXPECT_NE(err.find("[spec][xml_parser] p: 0 props received, all used"), std::string::npos) << err;
}

TEST_F(XmlParserNode, WithoutRejectsRowsAreCountedAndSummedUp) {
  // hasReject is left out, so the reject port stays silent although a collector is wired to it.
  // price has no transform and therefore keeps its comma as 1,234.
  const Json config = {
      {"sourceField", "doc"},
      {"flows", Json::array({{{"id", "books"}, {"xpath", "/catalog/book"}, {"isRepeating", true},
                              {"fields", Json::array({{{"name", "title"}, {"xpath", "title"}, {"onMissing", "error"}},
                                                      {{"name", "price"}, {"xpath", "price"}, {"onMissing", "skip"}}})}}})},
  };
  auto r = parse(Json::array({{{"doc", kBooks}}, {{"doc", "nope"}}, {{"other", 1}}}), config, {"books", "reject"});
  ASSERT_TRUE(r.ok()) << r.error();
  // Book 1 has both; book 2 has no price (skipped, uncounted); book 3 misses both, and the
  // later "skip" abandons it even though "error" marked it first.
  EXPECT_EQ(out("books"), std::vector<std::string>{"title=A,price=1,234"});
  EXPECT_TRUE(out("reject").empty());
  // The two are "nope" and the row without doc. The records lost from books 2 and 3 are not among
  // them.
  EXPECT_EQ(r.value().at("p").rows_rejected, 2u);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "2 row(s) without a readable XML in 'doc' were discarded (enable Reject to keep them)"});
}

TEST_F(XmlParserNode, TypingAndTransforms) {
  const Json doc = "<r><a>1,234</a><b>12.5</b><c>3,5</c><d>Sì</d><e>x</e><f>2024-01-02</f><g>abc</g><h>7</h></r>";
  // The flow has no xpath, so its field paths start at the root r. to_integer drops the comma of
  // 1,234 and also the point of 12.5, giving 1234 and 125, while to_decimal reads the comma of 3,5
  // as a decimal point. to_int cannot read x and leaves the text alone.
  const Json own_fields = Json::array({
      {{"name", "a"}, {"xpath", "a"}, {"transform", "to_integer"}},
      {{"name", "b"}, {"xpath", "b"}, {"transform", "to_integer"}},
      {{"name", "c"}, {"xpath", "c"}, {"transform", "to_decimal"}},
      {{"name", "d"}, {"xpath", "d"}, {"transform", "to_boolean"}},
      {{"name", "e"}, {"xpath", "e"}, {"transform", "to_int"}, {"type", "integer"}},
      {{"name", "f"}, {"xpath", "f"}, {"transform", "to_date"}},
      {{"name", "g"}, {"xpath", "g"}, {"transform", "uppercase"}},
  });
  auto r = parse(Json::array({{{"doc", doc}}}),
                 {{"sourceField", "doc"}, {"flows", Json::array({{{"id", "o"}, {"fields", own_fields}}})}}, {"o"});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto rows = sink().rows_of("c_o");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(row_text(rows[0]), "a=1234,b=125,c=3.5,d=true,e=x,f=2024-01-02,g=ABC");
  // The text form cannot tell 3.5 as a number from 3.5 as text, so the kinds are checked as well.
  EXPECT_EQ(rows[0].values[2].kind(), plan::ValueKind::Float);
  EXPECT_EQ(rows[0].values[5].kind(), plan::ValueKind::Date);

  // Two fields share the name bad and end up in one column, where the later one wins with x.
  const Json typed_fields = Json::array({
      {{"name", "h"}, {"xpath", "h"}, {"type", "integer"}},
      {{"name", "bad"}, {"xpath", "g"}, {"type", "integer"}},
      {{"name", "bad"}, {"xpath", "e"}, {"type", "boolean"}},
      {{"name", "dflt"}, {"xpath", "zz"}, {"type", "integer"}, {"onMissing", "default"}, {"defaultValue", "x9"}},
  });
  auto typed = parse(Json::array({{{"doc", doc}}, {{"doc", doc}}}),
                     {{"sourceField", "doc"}, {"applyTypes", true},
                      {"flows", Json::array({{{"id", "o"}, {"fields", typed_fields}}})}},
                     {"o"});
  ASSERT_TRUE(typed.ok()) << typed.error();
  // A default is typed too: x9 is no integer, so dflt becomes null instead of staying text.
  EXPECT_EQ(out("o"), (std::vector<std::string>{"h=7,bad=x,dflt=null", "h=7,bad=x,dflt=null"}));
  // Failures are summed by field name: two fields named bad in each of two rows make 4, reported
  // under the first one's type. The failed default of dflt is not reported.
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "field 'bad': 4 value(s) could not be converted to integer and were kept as text"});
}

TEST_F(XmlParserNode, HostileDocuments) {
  // The 300 tags are never closed, but an open tag alone is still readable, as <broken> in the
  // first test shows. The reject therefore comes from the depth.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<d>";
  // b refers to a ten times, so expanding it would give 100 letters; the reference itself must
  // come out instead.
  const std::string laughs =
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><l>&b;</l>";
  const std::string external = "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><l>&e;</l>";
  // The field has no xpath and so takes the text of the record element l itself.
  const Json config = {{"sourceField", "doc"},
                       {"hasReject", true},
                       {"flows", Json::array({{{"id", "o"}, {"xpath", "/l"}, {"fields", Json::array({{{"name", "t"}}})}}})}};
  auto r = parse(Json::array({{{"doc", deep}}, {{"doc", laughs}}, {{"doc", external}}}), config, {"o", "reject"});
  ASSERT_TRUE(r.ok()) << r.error();
  // Entities of a document type are never expanded, nor is anything outside read.
  EXPECT_EQ(out("o"), (std::vector<std::string>{"t=&b;", "t=&e;"}));
  ASSERT_EQ(sink().rows_of("c_reject").size(), 1u);
  EXPECT_EQ(text_field(sink().rows_of("c_reject")[0], "_reject_reason"), "invalid_xml");
}

TEST_F(XmlParserNode, StartUpRefusals) {
  struct Case {
    const char* name;
    Json config;
    bool connect_input;
    std::string error;
  };
  const Json flow = Json::array({{{"id", "o"}}});
  // Each config has a single defect, so the order in which the checks run cannot change the
  // message.
  const Case cases[] = {
      {"no source field", {{"flows", flow}}, true, "xml_parser p: source field not configured."},
      {"no flow", {{"sourceField", "doc"}}, true, "xml_parser p: no flow configured."},
      {"no input", {{"sourceField", "doc"}, {"flows", flow}}, false, "xml_parser p requires a connected input"},
      {"no config", nullptr, true, "xml_parser p: invalid config: invalid type: null, expected struct XmlParserConfig"},
      {"flag as text", {{"sourceField", "doc"}, {"trimText", "true"}, {"flows", flow}}, true,
       "xml_parser p: invalid config: invalid type: string \"true\", expected a boolean"},
      {"field not a record", {{"sourceField", "doc"}, {"flows", Json::array({{{"id", "o"}, {"fields", Json::array({1})}}})}},
       true, "xml_parser p: invalid config: invalid type: integer `1`, expected struct XmlParserField"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No rows and no output ports are needed, since the node has to fail before it reads any data.
    auto r = parse(Json::array(), c.config, {}, c.connect_input);
    ASSERT_FALSE(r.ok());
    // The engine puts the node id in front of the node's own message, so both parts are compared.
    EXPECT_EQ(r.error(), "Node p failed: " + c.error);
  }
}

}  // namespace
}  // namespace velmora::engine::test
