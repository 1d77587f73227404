// The materialize node: limits, duplicate policies and modes; the dataset read by join and
// explode in the same lane, a reader elsewhere, and readers ending (never waiting) when the
// publisher fails.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Drives the materialize node inside whole lanes run by run_session, then compares collector rows,
// stderr lines and per-node counts. Most tests go through materialize(), which clears the sink,
// builds the lane with "m" as publisher of "ds" and returns an Outcome; rows of extra reader
// collectors are read from sink() afterwards, before another run replaces them. The last two tests
// build their lanes directly, because they need a lane without the dataset or a publisher without
// settings. These six rows hold a repeated key, a row without "k" and one with a Null "k", which
// the duplicate policies depend on.
const Json kKeyedRows = Json::array({{{"k", "a"}, {"n", 1}}, {{"k", "b"}, {"n", 2}}, {{"k", "a"}, {"n", 3}}, {{"k", "c"}, {"n", 4}},
                                     {{"n", 5}}, {{"k", nullptr}, {"n", 6}}});

class MaterializeNode : public EngineTest {
 protected:
  // What one run left behind, copied out of the sink and the capture so that the next run of a
  // loop cannot alter it.
  struct Outcome {
    // Either the session's error or the counts by node id; value() is read only after ok() has
    // been asserted.
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
    std::string err;
  };
  // src -> m -> c (output), r (reject); m declared as the publisher of "ds"; `readers` (and
  // their edges) join the lane.
  Outcome materialize(Json rows, Json props, std::vector<plan::NodePlan> readers = {},
                      std::vector<plan::EdgePlan> reader_edges = {}) {
    // Several cases run within one test on the same sink, so the rows of the case before must go
    // first.
    sink().clear();
    std::vector<plan::NodePlan> nodes = {node("src", "test_rows", {{"rows", std::move(rows)}}),
                                         node("m", "materialize", Json::object(), Json{{"props", std::move(props)}}),
                                         node("c", "test_collector"), node("r", "test_collector")};
    std::vector<plan::EdgePlan> edges = {edge("src", "output", "m", "input"), edge("m", "output", "c", "input"),
                                         edge("m", "reject", "r", "input")};
    for (auto& n : readers) nodes.push_back(std::move(n));
    for (auto& e : reader_edges) edges.push_back(std::move(e));
    plan::LanePlan l = lane("L", std::move(nodes), std::move(edges));
    // The pair is dataset name, then publishing node id. It is declared for every run, even when
    // the props carry no matName, as in the "buffer" case.
    l.datasets.push_back({"ds", "m"});
    ::testing::internal::CaptureStderr();
    auto r = run_session(std::move(l));
    // Ends the capture begun just before the run. GoogleTest allows one stderr capture at a time,
    // so each run must collect its text before the next one starts.
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(r), rows_text(sink().rows_of("c")), rows_text(sink().rows_of("r")), std::move(err)};
  }
};

Json named(Json extra) {
  // The extra props are written over this default, so a matName among them would replace "ds".
  Json p = {{"matName", "ds"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST_F(MaterializeNode, LimitsDuplicatesAndModes) {
  // Input order. A missing field is not printed at all, while a Null one prints as k=null, which
  // keeps the last two rows apart.
  const std::vector<std::string> all = {"k=a,n=1", "k=b,n=2", "k=a,n=3", "k=c,n=4", "n=5", "k=null,n=6"};
  struct Case {
    const char* name;
    Json props;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
    std::string line;  // the stderr line's tail after "[materialize] m: "
  };
  // With maxRows 3, rows 1 to 3 are kept and 4 to 6 go to reject; "cut" and "x" both truncate, and
  // the limit may be the text "0". Under overwrite, n=3 takes the place of n=1 at the front, and
  // the Null-key row n=6 replaces n=5, which has no key. Under keep, n=1 and n=5 stay instead.
  // Rows dropped as duplicates are not sent to reject. Only a matName adds the "pubblicato"
  // ending.
  const Case cases[] = {
      {"passthrough by default", named(Json::object()), all, {}, "6 rows in memory — pubblicato come 'ds'"},
      {"passthrough forwards only the kept rows", named({{"maxRows", 3}, {"onOverflow", "cut"}}),
       {all[0], all[1], all[2]}, {all[3], all[4], all[5]}, "3 rows in memory (troncato) — pubblicato come 'ds'"},
      {"buffer", {{"matMode", "buffer"}}, all, {}, "6 rows in memory"},
      {"buffer_replay", named({{"matMode", "buffer_replay"}}), all, {}, "6 rows in memory — pubblicato come 'ds'"},
      {"maxRows 0 keeps nothing", named({{"matMode", "buffer"}, {"maxRows", "0"}, {"onOverflow", "x"}}), {}, all,
       "0 rows in memory (troncato) — pubblicato come 'ds'"},
      {"overwrite keeps the first position", named({{"matMode", "buffer"}, {"keyField", "k"}, {"onDuplicate", "overwrite"}}),
       {"k=a,n=3", "k=b,n=2", "k=c,n=4", "k=null,n=6"}, {}, "4 rows in memory — pubblicato come 'ds'"},
      {"keep: missing and Null keys are one key", named({{"matMode", "buffer"}, {"keyField", "k"}, {"onDuplicate", "keep"}}),
       {"k=a,n=1", "k=b,n=2", "k=c,n=4", "n=5"}, {}, "4 rows in memory — pubblicato come 'ds'"},
      {"array keeps every row", named({{"matMode", "buffer"}, {"keyField", "k"}, {"onDuplicate", "array"}}), all, {},
       "6 rows in memory — pubblicato come 'ds'"},
      {"no key field: no dedup", named({{"matMode", "buffer"}, {"onDuplicate", "error"}}), all, {},
       "6 rows in memory — pubblicato come 'ds'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = materialize(kKeyedRows, c.props);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.rejected, c.rejected);
    // The prefix and the newline pin the whole tail, so an unnamed buffer that also claimed to
    // publish would not match "6 rows in memory" followed by the line end.
    EXPECT_NE(o.err.find("[materialize] m: " + c.line + "\n"), std::string::npos) << o.err;
    const monitor::NodeStats& s = o.result.value().at("m");
    // Input is counted in full even when little is kept: the limit of 3 gives 3 out and 3
    // rejected, whereas overwrite gives 4 out, 0 rejected and 2 merged away.
    EXPECT_EQ(s.rows_in, 6u);
    EXPECT_EQ(s.rows_out, c.out.size());
    EXPECT_EQ(s.rows_rejected, c.rejected.size());
  }
}

// In buffer_signal mode the output carries one summary row instead of the data.
TEST_F(MaterializeNode, SignalRow) {
  // The signal is sent with an empty dataset name too, and its "name" field is then empty text.
  for (const char* name : {"ds", ""}) {
    SCOPED_TRACE(name);
    Outcome o = materialize(kKeyedRows, {{"matName", name}, {"matMode", "buffer_signal"}, {"maxRows", 3}, {"onOverflow", "t"}});
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    auto rows = sink().rows_of("c");
    // Must stop the test on failure, since rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    const plan::Row& row = rows[0];
    // The order is checked as well as the names; the index reads of values[3] and values[5] below
    // rely on it.
    EXPECT_EQ(row.names(), (std::vector<std::string>{"name", "row_count", "status", "completed_at", "elapsed_ms", "truncated"}));
    EXPECT_EQ(text_field(row, "name"), name);
    // Counts the rows kept, not the six received.
    EXPECT_EQ(int_field(row, "row_count"), 3);
    EXPECT_EQ(text_field(row, "status"), "done");
    EXPECT_EQ(row.values[3].kind(), plan::ValueKind::DateTime);
    // The text needs a numeric offset, so a "Z" ending fails; the fraction is either absent or
    // exactly 3, 6 or 9 digits long.
    EXPECT_TRUE(std::regex_match(plan::value_to_text(row.values[3]),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << plan::value_to_text(row.values[3]);
    // Six rows met a limit of three, so the cut is reported here while the status still says
    // "done".
    EXPECT_EQ(row.values[5], plan::Value::boolean(true));
    EXPECT_EQ(o.result.value().at("m").rows_rejected, 3u);
  }
}

// A failing publisher must pass its own message on to the dataset's readers. Node x has no input
// edge, so the dataset alone decides when it ends.
TEST_F(MaterializeNode, FailuresAreToldToTheDataset) {
  struct Case {
    Json props;
    std::string message;
    // Whether the dataset had already been published when the node failed.
    bool published_first;
  };
  // Without onOverflow, going past maxRows fails the node rather than cutting. The duplicate error
  // comes from the third row, whose key "a" repeats the first. "Keep" fails even with no keyField,
  // as policies are matched exactly. The unknown mode is noticed only after all six rows are
  // published, hence the single true.
  const Case cases[] = {
      {named({{"maxRows", 2}}), "materialize m: exceeded the limit of 2 rows", false},
      {named({{"keyField", "k"}, {"onDuplicate", "error"}}),
       "materialize m: duplicate key 'a' in field 'k' (on duplicate = error)", false},
      {named({{"onDuplicate", "Keep"}}), "materialize m: unknown duplicate policy 'Keep'", false},
      {named({{"matMode", "replay"}}), "materialize m: unknown mode 'replay'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A reader of the dataset ends with the failure instead of waiting.
    Outcome o = materialize(kKeyedRows, c.props,
                            {node("x", "explode", Json::object(), Json{{"props", {{"materializeName", "ds"}}}})});
    ASSERT_FALSE(o.result.ok());
    // Node x fails as well, but the session reports the publisher's error, which is the cause.
    EXPECT_EQ(o.result.error(), "Node m failed: " + c.message);
    EXPECT_NE(o.err.find("[dataset] 'ds': FAILED — " + c.message + "\n"), std::string::npos) << o.err;
    // Compares presence with the expectation, so the other three cases also prove that no
    // "published" line was written.
    EXPECT_EQ(o.err.find("[dataset] 'ds': 6 rows published\n") != std::string::npos, c.published_first) << o.err;
    EXPECT_NE(o.err.find("[executor] node x failed: dataset 'ds': " + c.message), std::string::npos) << o.err;
  }
}

// One dataset feeds a join and an explode while its publisher runs in the same lane. The join's
// count of 8 is made of 2 left rows and 6 dataset rows; the one row from "feed" is left out.
TEST_F(MaterializeNode, ReadersInTheSameLane) {
  // Key "z" has no partner in the dataset and must yield no joined row, while "a" matches two
  // dataset rows and yields two.
  const Json left = Json::array({{{"k", "a"}, {"l", 1}}, {{"k", "z"}, {"l", 2}}});
  Outcome o = materialize(
      kKeyedRows, named({{"matMode", "buffer_signal"}}),
      {node("left", "test_rows", {{"rows", left}}), node("feed", "test_rows", {{"rows", Json::array({{{"ignored", 1}}})}}),
       node("j", "join", Json::object(),
            Json{{"props", {{"rightSource", "materialize"}, {"materializeName", "ds"}, {"leftKey", "k"}, {"rightKey", "k"}}}}),
       node("jc", "test_collector"),
       node("x", "explode", Json::object(), Json{{"props", {{"materializeName", "ds"}, {"limit", 2}}}}),
       node("xc", "test_collector")},
      {edge("left", "output", "j", "input_left"), edge("feed", "output", "j", "input_right"),
       edge("j", "output", "jc", "input"), edge("m", "output", "x", "input"), edge("x", "output", "xc", "input")});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  // Both sides have a field "k", so the right one comes out as "r_k"; the right field "n" clashes
  // with nothing and keeps its name.
  EXPECT_EQ(rows_text(sink().rows_of("jc")), (std::vector<std::string>{"k=a,l=1,r_k=a,n=1", "k=a,l=1,r_k=a,n=3"}));
  // The right input's rows are discarded and not counted.
  EXPECT_EQ(o.result.value().at("j").rows_in, 8u);
  // The limit of 2 cuts what explode emits, while its stderr line still gives the full dataset
  // size of 6.
  EXPECT_EQ(rows_text(sink().rows_of("xc")), (std::vector<std::string>{"k=a,n=1", "k=b,n=2"}));
  EXPECT_NE(o.err.find("[explode] x: dataset 'ds' → 6 rows\n"), std::string::npos) << o.err;
  // The signal row also went to explode's input, which only made it wait.
  EXPECT_EQ(sink().rows_of("c").size(), 1u);
  // Unlike the join, explode counts neither the signal row nor the rows it takes from the dataset.
  EXPECT_EQ(o.result.value().at("x").rows_in, 0u);
}

// A maxRows of 0 with an overflow setting publishes a dataset that is empty yet successful, so the
// outcome depends on onEmpty alone.
TEST_F(MaterializeNode, EmptyDatasetRulesOfExplode) {
  struct Case {
    const char* on_empty;
    bool ok;
    std::vector<std::string> out;
  };
  // null_row emits one row without fields, which prints as an empty string; that differs from
  // skip, where no row arrives.
  for (const Case& c : {Case{"skip", true, {}}, Case{"null_row", true, {""}}, Case{"error", false, {}}}) {
    SCOPED_TRACE(c.on_empty);
    Outcome o = materialize(kKeyedRows, named({{"maxRows", 0}, {"onOverflow", "cut"}}),
                            {node("x", "explode", Json::object(),
                                  Json{{"props", {{"materializeName", "ds"}, {"onEmpty", c.on_empty}}}}),
                             node("xc", "test_collector")},
                            {edge("x", "output", "xc", "input")});
    ASSERT_EQ(o.result.ok(), c.ok);
    if (!c.ok) EXPECT_EQ(o.result.error(), "Node x failed: explode x: dataset 'ds' is empty");
    // Also checked for the failing case: nothing may reach the collector before the error.
    EXPECT_EQ(rows_text(sink().rows_of("xc")), c.out);
  }
}

// Datasets belong to their lane session: a reader elsewhere finds no such name.
TEST_F(MaterializeNode, AReaderInAnotherLaneIsToldTheNameIsUnknown) {
  // This lane declares no datasets at all, so both readers ask for a name it does not know; the
  // reported error is the one of node x.
  auto r = run_session(lane("other", {node("x", "explode", Json::object(), Json{{"props", {{"materializeName", "ds"}}}}),
                                      node("j", "join", Json::object(),
                                           Json{{"props", {{"rightSource", "materialize"}, {"materializeName", "ds"}}}})}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Node x failed: dataset 'ds' not declared in this lane. Publish the Materialize node in the lane (Configuration "
            "tab) and check the name.");
}

// A publisher that fails before reading its settings still ends its readers (the node task's
// guard marks the declared dataset failed).
TEST_F(MaterializeNode, APublisherWithoutSettingsEndsItsReaders) {
  sink().clear();
  // Built by hand because materialize() wraps its argument in "props", whereas here the node's
  // spec itself must be null.
  plan::LanePlan l = lane("L",
                          {node("src", "test_rows", {{"rows", kKeyedRows}}), node("m", "materialize", Json::object(), nullptr),
                           node("x", "explode", Json::object(), Json{{"props", {{"materializeName", "ds"}}}})},
                          {edge("src", "output", "m", "input")});
  // The declaration comes from the lane and not from the node's props, so "ds" is tied to "m" even
  // though "m" never reads a matName.
  l.datasets.push_back({"ds", "m"});
  auto r = run_session(std::move(l));
  ASSERT_FALSE(r.ok());
  // Finding the text at position 0 makes this a prefix check; the rest of the message is left
  // open.
  EXPECT_EQ(r.error().rfind("Node m failed: materialize m: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace velmora::engine::test
