// The union node: input order, shaping over declared fields, concat, mix (one upstream feeding
// two inputs), zip with uneven inputs, refusals, a failing input and a closed downstream.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// The tag names the input and i counts from 1 within it, so any output row can be traced back to
// its input and its position there.
Json union_rows(const char* tag, int n) {
  Json rows = Json::array();
  for (int i = 1; i <= n; ++i) rows.push_back({{"t", tag}, {"i", i}});
  return rows;
}

// Builds a lane around one union node from a plain map of inputs, so each test states only its
// rows and its config.
class UnionNode : public EngineTest {
 protected:
  // One test_rows source per entry (port name -> rows), each into the union's port of that name.
  Result<SessionNodeStats> unite(std::map<std::string, Json> inputs, Json config, Json plan_config = Json::object(),
                                 Json envelope_extra = Json::object()) {
    // Clearing here lets a test call unite in a loop, with out() then giving the rows of the
    // latest run only.
    sink().clear();
    std::vector<plan::NodePlan> nodes;
    std::vector<plan::EdgePlan> edges;
    // A map iterates by key, so sources and edges are created in name order whatever order the
    // test wrote them in. Where input_main comes first in the output, that is the union's own
    // ordering, as it is wired last here.
    for (auto& [port, rows] : inputs) {
      nodes.push_back(node("src_" + port, "test_rows", {{"rows", rows}}));
      edges.push_back(edge("src_" + port, "output", "u", port));
    }
    Json envelope = {{"config", std::move(config)}};
    // Extra members are laid over the envelope next to config. The refusal test uses this to mark
    // a repeated member.
    for (auto& [k, v] : envelope_extra.items()) envelope[k] = v;
    // Two configs reach the node: the plan's own, which may list union_inputs, and the envelope,
    // whose config member holds the mode and the fields.
    nodes.push_back(node("u", "union", std::move(plan_config), std::move(envelope)));
    nodes.push_back(node("c", "test_collector"));
    edges.push_back(edge("u", "output", "c", "input"));
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<std::string> out() { return rows_text(sink().rows_of("c")); }
};

TEST_F(UnionNode, ConcatTakesInputsInTheirOrder) {
  const std::map<std::string, Json> inputs = {
      {"input_main", union_rows("m", 1)}, {"b", union_rows("b", 2)}, {"a", union_rows("a", 1)}, {"ab", union_rows("ab", 1)}};
  struct Case {
    const char* name;
    Json plan_config;
    std::vector<std::string> expected;
  };
  // The main input leads in both cases. By name, "ab" sorts between "a" and "b". With a list, b
  // and a follow in listed order, the id "zz" and the number 3 match no input and are passed over,
  // and the unlisted ab still comes last instead of being lost.
  const Case cases[] = {
      {"main, then by name", Json::object(), {"t=m,i=1", "t=a,i=1", "t=ab,i=1", "t=b,i=1", "t=b,i=2"}},
      {"listed ids next, unknown ids skipped",
       {{"union_inputs", Json::array({{{"id", "b"}}, {{"id", "zz"}}, {{"id", 3}}, {{"id", "a"}}})}},
       {"t=m,i=1", "t=b,i=1", "t=b,i=2", "t=a,i=1", "t=ab,i=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto r = unite(inputs, {{"mode", "concat"}}, c.plan_config);
    // The capture is ended before the assertion that can leave the test, since only one capture
    // may be open at a time and the next one would abort.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(out(), c.expected);
    // The warning appears because the config declares no fields. It is compared as exact text, so
    // any change to its wording has to be made here too.
    EXPECT_NE(err.find("[union][WARN] u: nessuna mappatura campi — le righe passano invariate, lo schema NON è unificato. "
                       "Apri il tab Mapping.\n"),
              std::string::npos);
    // The four inputs bring 1 + 2 + 1 + 1 = 5 rows.
    EXPECT_EQ(r.value().at("u").rows_in, 5u);
    EXPECT_EQ(r.value().at("u").rows_out, 5u);
  }
}

TEST_F(UnionNode, RowsAreShapedOverTheDeclaredFields) {
  const std::map<std::string, Json> inputs = {{"a", Json::array({{{"x", 1}, {"q", "qa"}}})},
                                              {"b", Json::array({{{"y", 2}, {"src", "old"}}})}};
  // The three fields cover the possible gaps: k has a source in both inputs, only_a has one in a
  // alone, and gone points at a field that a's row does not have.
  const Json fields = Json::array({{{"name", "k"}, {"from", {{"a", "x"}, {"b", "y"}}}},
                                   {{"name", "only_a"}, {"from", {{"a", "q"}}}},
                                   {{"name", "gone"}, {"from", {{"a", "nope"}}}}});
  struct Case {
    const char* name;
    Json config;
    std::vector<std::string> expected;
  };
  // An input without a mapping for a field differs from a mapped source field that the row lacks.
  // With omit, b loses only_a and gone because it has no mapping for them, but a still shows
  // gone=null because it has one. The source field takes the label if there is one and the input's
  // name otherwise, and it overwrites a field of the same name in place. In the array form, b maps
  // nothing under omit, so its row comes out empty.
  const Case cases[] = {
      {"null fills", {{"fields", fields}}, {"k=1,only_a=qa,gone=null", "k=2,only_a=null,gone=null"}},
      {"omit leaves out", {{"fields", fields}, {"missing_field", "omit"}}, {"k=1,only_a=qa,gone=null", "k=2"}},
      {"source field with a label", {{"fields", fields}, {"missing_field", "omit"}, {"add_source_field", true},
        {"handle_labels", {{"b", "Bee"}}}},
       {"k=1,only_a=qa,gone=null,_union_source=a", "k=2,_union_source=Bee"}},
      {"the source field replaces a declared one in place",
       {{"fields", Json::array({{{"name", "src"}, {"from", {{"a", "x"}, {"b", "y"}}}}, {{"name", "k"}, {"from", {{"a", "x"}}}}})},
        {"add_source_field", true}, {"source_field_name", "src"}},
       {"src=a,k=1", "src=b,k=null"}},
      {"unchanged rows, tagged", {{"add_source_field", true}, {"source_field_name", "src"}},
       {"x=1,q=qa,src=a", "y=2,src=b"}},
      {"array form", Json::array({"concat", Json::array({Json::array({"k", {{"a", "x"}}})}), "omit"}), {"k=1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unite(inputs, c.config);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(out(), c.expected);
  }
}

// One upstream feeds two inputs: the node must take from whichever input has rows, or the
// upstream's fan-out stays blocked on the input that is not read.
TEST_F(UnionNode, MixWaitsOnAnyInput) {
  // This test starts the lane directly instead of through unite, so it has to clear the sink
  // itself.
  sink().clear();
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 5000}}),
                             node("u", "union", Json::object(),
                                  Json{{"config", {{"mode", "mix"}, {"add_source_field", true}}}}),
                             node("c", "test_collector")},
                            {edge("g", "output", "u", "a"), edge("g", "output", "u", "b"), edge("u", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  std::map<std::string, int> per_input;
  std::map<std::string, std::int64_t> last;
  for (const plan::Row& row : sink().rows_of("c")) {
    // Both inputs carry the same numbers, so the source tag is the only way to tell which input a
    // row came through.
    const std::string tag = text_field(row, "_union_source");
    ++per_input[tag];
    // A tag seen for the first time starts at 0, so the first n must be at least 1. The order
    // between the two inputs is left open.
    EXPECT_GT(int_field(row, "n"), last[tag]);  // each input keeps its order
    last[tag] = int_field(row, "n");
  }
  // Each edge gets its own full copy of the 5000 rows, which makes 10000 rows into the union.
  EXPECT_EQ(per_input["a"], 5000);
  EXPECT_EQ(per_input["b"], 5000);
  EXPECT_EQ(r.value().at("u").rows_in, 10000u);
}

// Zip joins the first row of a with the first row of b, and so on. The field t is mapped from both
// inputs to show which one prevails.
TEST_F(UnionNode, ZipOfUnevenInputs) {
  const std::map<std::string, Json> inputs = {{"a", union_rows("a", 3)}, {"b", union_rows("b", 5)}};
  const Json fields = Json::array({{{"name", "ia"}, {"from", {{"a", "i"}}}}, {{"name", "ib"}, {"from", {{"b", "i"}}}},
                                   {{"name", "t"}, {"from", {{"a", "t"}, {"b", "t"}}}}});
  struct Case {
    std::string mismatch;
    bool ok;
    std::size_t rows;
  };
  // With 3 rows against 5, truncate stops after the third pair. With error the three whole pairs
  // are still delivered before the node fails. A value that is neither of these is accepted and
  // runs to the longer end, giving 5 rows.
  for (const Case& c : {Case{"truncate", true, 3}, Case{"error", false, 3}, Case{"other", true, 5}}) {
    SCOPED_TRACE(c.mismatch);
    auto r = unite(inputs, {{"mode", "zip"}, {"fields", fields}, {"zip_mismatch", c.mismatch}});
    // The error text is only asked for when there is an error.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (!c.ok) EXPECT_EQ(r.error(), "Node u failed: union u: zip — flows have different lengths (zip_mismatch=error)");
    auto rows = out();
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0], "ia=1,ib=1,t=b");  // the later input wins
    // By the fifth row a has ended, so its field is null and t can only come from b.
    if (c.rows == 5) EXPECT_EQ(rows[4], "ia=null,ib=5,t=b");
  }
}

// The config leaves zip_mismatch out, and the run ends well with no rows, as truncate would. The
// first row of a is read before b turns out to be empty.
TEST_F(UnionNode, ZipWithAnEmptyInputEndsAtOnce) {
  auto r = unite({{"a", union_rows("a", 2)}, {"b", Json::array()}},
                 {{"mode", "zip"}, {"fields", Json::array({{{"name", "x"}, {"from", {{"a", "i"}}}}})}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(r.value().at("u").rows_in, 1u);  // the dropped row of the cut cycle counts
}

TEST_F(UnionNode, Refusals) {
  const std::map<std::string, Json> inputs = {{"a", union_rows("a", 1)}, {"b", union_rows("b", 1)}};
  // The field k is mapped from a alone and j from no input at all. With missing_field set to error
  // this gives three gaps, listed field by field and, within a field, input by input.
  const Json labelled = Json::array({{{"name", "k"}, {"from", {{"a", "x"}}}}, {{"name", "j"}, {"from", Json::object()}}});
  struct Case {
    Json config;
    Json extra;
    std::string message;
  };
  // A bad type, a missing name or an array of eight elements already fails while the config is
  // read. A JSON object keeps one value per name, so the repeated mode is announced through its
  // path in repeatedMembers. An unknown mode is refused, and its case matters, whereas an unknown
  // zip_mismatch is not. The last case judges the declared mapping and not the rows: k counts as
  // present in a although a's rows have no x.
  const Case cases[] = {
      {"concat", Json::object(), "union u: invalid config: invalid type: string \"concat\", expected struct UnionConfig"},
      {nullptr, Json::object(), "union u: invalid config: invalid type: null, expected struct UnionConfig"},
      {{{"mode", 1}}, Json::object(), "union u: invalid config: invalid type: integer `1`, expected a string"},
      {{{"fields", Json::array({{{"from", Json::object()}}})}}, Json::object(), "union u: invalid config: missing field `name`"},
      {{{"fields", Json::array({{{"name", "k"}, {"from", {{"a", 2}}}}})}}, Json::object(),
       "union u: invalid config: invalid type: integer `2`, expected a string"},
      {{{"mode", "mix"}}, {{"repeatedMembers", Json::array({"/config/mode"})}}, "union u: invalid config: duplicate field `mode`"},
      {Json::array({"concat", Json::array(), "null", false, "s", "truncate", Json::object(), 1}), Json::object(),
       "union u: invalid config: invalid length 8, expected fewer elements in array"},
      {{{"mode", "Concat"}}, Json::object(), "union u: unknown mode 'Concat'"},
      {{{"mode", "zip"}}, Json::object(), "union u: zip mode requires field mapping (Mapping tab)"},
      {{{"fields", labelled}, {"missing_field", "error"}, {"handle_labels", {{"b", "Bee"}}}}, Json::object(),
       "union u: the flows do not all have the same fields (missing field = error): 'k' (not in Bee), 'j' (not in a), "
       "'j' (not in Bee)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = unite(inputs, c.config, Json::object(), c.extra);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Node u failed: " + c.message);
  }
}

// The generator delivers its 3 rows and then fails, while the other source delivers 2. The union
// treats the failed input as ended and passes on all 3 + 2 = 5 rows, and the lane's error names g
// rather than u.
TEST_F(UnionNode, AFailingInputEndsItsFlowAndTheLaneFails) {
  sink().clear();
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 3}, {"fail", "boom"}}),
                             node("s", "test_rows", {{"rows", union_rows("s", 2)}}),
                             node("u", "union", Json::object(), Json{{"config", {{"mode", "mix"}}}}),
                             node("c", "test_collector")},
                            {edge("g", "output", "u", "a"), edge("s", "output", "u", "b"), edge("u", "output", "c", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node g failed: boom");
  EXPECT_EQ(sink().rows_of("c").size(), 5u);
}

// The node "gone" fails on its unknown kind and closes the union's output. The lane's error must
// not name u, and u must still report completion although it had up to 5000 rows to pass on.
TEST_F(UnionNode, AClosedDownstreamIsANormalEnd) {
  auto r = run_session(lane("L",
                            {node("g", "test_generator", {{"rows", 5000}}),
                             node("u", "union", Json::object(), Json{{"config", {{"mode", "concat"}}}}),
                             node("gone", "no_such_kind")},
                            {edge("g", "output", "u", "a"), edge("u", "output", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("Node u"), std::string::npos) << r.error();
  bool completed = false;
  for (const auto& e : events_of_kind<monitor::NodeCompleted>()) completed |= e.node_id == "u";
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace velmora::engine::test
