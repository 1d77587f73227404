// The xml_serializer node: the frame around the body, tree and row modes, the check's outcomes,
// the settings refusals, the diagnostics, and one upstream feeding two handles.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Fixture whose out(), rejected() and err_ describe the latest serialize() call: each call clears
// the sink and overwrites err_, so read them before calling it again.
class XmlSerializerNode : public EngineTest {
 protected:
  // One test_rows source per handle; collectors on "output" and "reject".
  Result<SessionNodeStats> serialize(std::map<std::string, Json> inputs, Json config, bool with_reject = true) {
    sink().clear();
    std::vector<plan::NodePlan> nodes;
    std::vector<plan::EdgePlan> edges;
    // The map is walked in key order, so sources and edges are created by handle name, not in the
    // order a test writes them.
    for (auto& [port, rows] : inputs) {
      nodes.push_back(node("src_" + port, "test_rows", {{"rows", rows}}));
      edges.push_back(edge("src_" + port, "output", "x", port));
    }
    nodes.push_back(node("x", "xml_serializer", Json::object(), {{"config", std::move(config)}}));
    nodes.push_back(node("out", "test_collector"));
    edges.push_back(edge("x", "output", "out", "input"));
    if (with_reject) {
      nodes.push_back(node("rej", "test_collector"));
      edges.push_back(edge("x", "reject", "rej", "input"));
    }
    ::testing::internal::CaptureStderr();
    auto r = run_session(lane("L", std::move(nodes), std::move(edges)));
    // Ends the capture before the result is looked at, so a failed session ends it too; gtest
    // allows one stderr capture at a time.
    err_ = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::vector<std::string> out() { return rows_text(sink().rows_of("out")); }
  std::vector<std::string> rejected() { return rows_text(sink().rows_of("rej")); }
  std::string err_;
};

// Tree mode gives one document for the whole run. The loop leaves handle a empty, so the frame
// stands alone; the last part adds rows to fill it.
TEST_F(XmlSerializerNode, TreeModeFrame) {
  const Json tree = Json::array({{{"xmlName", "n"}, {"iterHandle", "a"}, {"sourceField", "v"}}});
  struct Case {
    const char* name;
    Json extra;
    std::string expected;
  };
  // With pretty, the empty body still sits between two line breaks. Of the namespaces text just
  // the first line counts, trimmed to q and urn:q; a line without an equals sign, or with no
  // prefix before it, is dropped. A root_namespace without a prefix becomes the default xmlns.
  const Case cases[] = {
      {"defaults", Json::object(), "xml_output=<?xml version=\"1.0\" encoding=\"UTF-8\"?><record></record>"},
      {"pretty", {{"pretty", true}}, "xml_output=<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<record>\n\n</record>"},
      {"namespaces",
       {{"xml_declaration", false}, {"root_ns_prefix", "p"}, {"root_namespace", "urn:x"},
        {"namespaces", " q = urn:q \r\nno equals\n=urn:z\n"}, {"output_field", "doc"}},
       "doc=<p:record xmlns:p=\"urn:x\" xmlns:q=\"urn:q\"></p:record>"},
      {"default namespace", {{"xml_declaration", false}, {"root_namespace", "urn:d"}, {"root_element", "r"}},
       "xml_output=<r xmlns=\"urn:d\"></r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = c.extra;
    config["tree"] = tree;
    auto r = serialize({{"a", Json::array()}}, config);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(out(), std::vector<std::string>{c.expected});
    EXPECT_NE(err_.find("[xml_serializer x] handles received: a(0)\n"), std::string::npos) << err_;
    EXPECT_NE(err_.find("[xml_serializer x] documento generato: "), std::string::npos) << err_;
  }
  // The tree reads handle a alone, yet the row on b is still counted: rows_in is 2 + 1 = 3,
  // against one document out.
  auto r = serialize({{"a", Json::array({{{"v", 1}}, {{"v", 2}}})}, {"b", Json::array({{{"w", 3}}})}},
                     {{"tree", tree}, {"xml_declaration", false}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(out(), std::vector<std::string>{"xml_output=<record><n>1</n><n>2</n></record>"});
  EXPECT_NE(err_.find("[xml_serializer x] handles received: a(2), b(1)\n"), std::string::npos) << err_;
  // The opening tag has 8 characters, each n element 8 and the closing tag 9, which makes 33.
  EXPECT_NE(err_.find("[xml_serializer x] documento generato: 33 caratteri\n"), std::string::npos) << err_;
  EXPECT_EQ(r.value().at("x").rows_in, 3u);
  EXPECT_EQ(r.value().at("x").rows_out, 1u);
}

// Without a tree each row gets its own document in an added field. When a handle named input is
// present, rows on the other handle count in rows_in but give no document.
TEST_F(XmlSerializerNode, RowModeSelectionAndSynthesisedNodes) {
  const Json config = {{"xml_declaration", false}, {"root_element", "r"}};
  // The row keeps its four fields, while the document leaves out __id and the null a, escapes the
  // text of _x and puts _x before b.
  auto only_input = serialize({{"input", Json::array({{{"b", 2}, {"__id", 9}, {"_x", "<"}, {"a", nullptr}}})},
                               {"extra", Json::array({{{"z", 1}}})}},
                              config);
  ASSERT_TRUE(only_input.ok()) << only_input.error();
  EXPECT_EQ(out(), std::vector<std::string>{"b=2,__id=9,_x=<,a=null,xml_output=<r><_x>&lt;</_x><b>2</b></r>"});
  EXPECT_EQ(only_input.value().at("x").rows_in, 2u);

  // With no handle named input, both handles are used, a before b. The old xml_output value goes
  // into the document as an element and is then replaced by that document.
  auto by_name = serialize({{"b", Json::array({{{"v", "b1"}}})}, {"a", Json::array({{{"v", "a1"}, {"xml_output", "old"}}})}},
                           config);
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  EXPECT_EQ(out(), (std::vector<std::string>{"v=a1,xml_output=<r><v>a1</v><xml_output>old</xml_output></r>",
                                             "v=b1,xml_output=<r><v>b1</v></r>"}));
  EXPECT_EQ(by_name.value().at("x").rows_out, 2u);

  // No rows give no documents here, unlike tree mode, which still writes its frame.
  auto none = serialize({{"input", Json::array()}}, config);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(out().empty());
}

TEST_F(XmlSerializerNode, CheckOutcomesByPolicy) {
  // A name that is not valid XML only shows under validate.
  const Json legacy = Json::array({{{"xmlName", "a b"}, {"sourceField", "v"}}});
  const Json rows = Json::array({{{"v", 1}}});
  struct Case {
    const char* name;
    Json extra;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
  };
  // Counted from zero: the root tag fills bytes 0 to 7, the child's bracket, a, blank and b take 8
  // to 11, and byte 12 is the closing bracket where an equals sign was due. An XML declaration in
  // front would shift this, so the cases turn it off.
  const std::string error = "at byte 12: attribute b without a value";
  // Without validate the policy has no effect, even stop. Reject applies when on_error is not
  // given, and also for Skip, since policy names are matched with their case.
  const Case cases[] = {
      {"no check", {{"on_error", "stop"}}, {"v=1,xml_output=<record><a b>1</a b></record>"}, {}},
      {"reject", {{"validate", true}}, {}, {"v=1,_xml_error=" + error}},
      {"Skip acts as reject", {{"validate", true}, {"on_error", "Skip"}}, {}, {"v=1,_xml_error=" + error}},
      {"skip", {{"validate", true}, {"on_error", "skip"}}, {}, {}},
      {"empty", {{"validate", true}, {"on_error", "empty"}}, {"v=1,xml_output="}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = c.extra;
    config["legacy"] = legacy;
    config["xml_declaration"] = false;
    auto r = serialize({{"input", rows}}, config);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(out(), c.out);
    EXPECT_EQ(rejected(), c.rejected);
    // A skipped row counts as rejected too, though nothing arrives at the reject output.
    EXPECT_EQ(r.value().at("x").rows_rejected, c.out.empty() ? 1u : 0u);
  }
  auto stopped = serialize({{"input", rows}}, {{"legacy", legacy}, {"xml_declaration", false}, {"validate", true}, {"on_error", "stop"}});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Node x failed: xml_serializer x: the produced XML is not well formed: " + error);

  // No handle is connected, yet tree mode still builds its one document; with no input row behind
  // it, the reject row begins with _xml_error.
  auto tree_rejected = serialize({}, {{"tree", Json::array({{{"xmlName", "<"}}})}, {"validate", true}});
  ASSERT_TRUE(tree_rejected.ok()) << tree_rejected.error();
  EXPECT_TRUE(out().empty());
  ASSERT_EQ(rejected().size(), 1u);
  EXPECT_EQ(rejected()[0].rfind("_xml_error=at byte ", 0), 0u) << rejected()[0];
}

TEST_F(XmlSerializerNode, SettingsRefusals) {
  struct Case {
    const char* name;
    Json config;
    std::string error;
  };
  // Wrong types are refused, not converted, and null does not stand for a missing key. A config
  // may also be an array read by position: the first 13 values here fit, so the refusal is about
  // the fourteenth.
  const Case cases[] = {
      {"no config", nullptr, "invalid type: null, expected struct XmlPlan"},
      {"null key", {{"pretty", nullptr}}, "invalid type: null, expected a boolean"},
      {"flag as text", {{"validate", "true"}}, "invalid type: string \"true\", expected a boolean"},
      {"array too long", Json::array({"a", "b", "c", "d", "e", true, "g", false, "i", false, Json::array(), Json::array(),
                                      Json::object(), 1}),
       "invalid length 14, expected fewer elements in array"},
      {"bad mapping", {{"mappings", {{"h", 1}}}}, "invalid type: integer `1`, expected struct XmlMapping"},
      {"bad tree node", {{"tree", Json::array({{{"xmlName", nullptr}}})}}, "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serialize({}, c.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Node x failed: xml_serializer x: invalid config: " + c.error);
  }
}

// A node that drained a before touching b would let the b channel fill and block the shared
// source, and would then wait on a for ever.
TEST_F(XmlSerializerNode, OneUpstreamFeedingTwoHandlesDoesNotStall) {
  // More rows than a channel holds, on both edges of one source.
  sink().clear();
  Json rows = Json::array();
  for (int i = 0; i < 2500; ++i) rows.push_back({{"i", i}});
  const Json tree = Json::array({{{"xmlName", "n"}, {"kind", "group"}}});
  std::vector<plan::NodePlan> nodes{node("src", "test_rows", {{"rows", rows}}),
                                    node("x", "xml_serializer", Json::object(), {{"config", {{"tree", tree}}}}),
                                    node("out", "test_collector")};
  std::vector<plan::EdgePlan> edges{edge("src", "output", "x", "a"), edge("src", "output", "x", "b"),
                                    edge("x", "output", "out", "input")};
  ::testing::internal::CaptureStderr();
  auto r = run_session(lane("L", std::move(nodes), std::move(edges)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().at("x").rows_in, 5000u);
  EXPECT_NE(err.find("handles received: a(2500), b(2500)"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::engine::test
