// The pivot node: both modes end to end, the validation and mode failures (an unknown mode
// only once the input has been read), the dataset source and the completion figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/pivot/pivot_node.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Runs the pivot node between a row source and a collector and checks output rows, error texts,
// stderr lines and counts. The pivot() helper covers the usual lane; the tests for a missing input
// and for a dataset source build their own. These three rows leave id 2 without a Q2 value, which
// is what makes the empty-cell handling visible.
const Json kPivotRows = Json::array({{{"id", 1}, {"q", "Q1"}, {"v", 10}},
                                {{"id", 1}, {"q", "Q2"}, {"v", 5}},
                                {{"id", 2}, {"q", "Q1"}, {"v", 7}}});

class PivotNode : public EngineTest {
 protected:
  // Output rows as text beside the session result and the stderr of the same run.
  struct Outcome {
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::string err;
  };
  Outcome pivot(Json rows, Json props) {
    // The cases of one test share the sink, so rows from an earlier run must not be counted again.
    sink().clear();
    ::testing::internal::CaptureStderr();
    auto r = run_session(lane("L",
                              {node("src", "test_rows", {{"rows", std::move(rows)}}),
                               node("p", "pivot", Json::object(), Json{{"props", std::move(props)}}),
                               node("c", "test_collector")},
                              {edge("src", "output", "p", "input"), edge("p", "output", "c", "input")}));
    // Members of a braced list are evaluated from left to right; the last one also ends the stderr
    // capture, which has to happen before another run can start one.
    return {std::move(r), rows_text(sink().rows_of("c")), ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(PivotNode, BothModes) {
  struct Case {
    const char* name;
    Json props;
    std::vector<std::string> out;
  };
  // In the first case id 2 has no Q2 row, so " 0 " is read as the number 0 and fills the cell,
  // giving a total of 7 + 0 = 7. In the second only Q2 is a column, shown under its alias: id 1
  // counts one value, and id 2 gets null because no nullValue is set. In the third "v" is rotated,
  // and the unlisted "id" and "q" are repeated on each row.
  const Case cases[] = {
      {"dynamic pivot with a total",
       {{"identityField", "id"}, {"pivotField", "q"}, {"valueField", "v"}, {"pivotType", "dynamic"},
        {"addRowTotal", "yes"}, {"nullValue", " 0 "}},
       {"id=1,Q1=10,Q2=5,_total=15", "id=2,Q1=7,Q2=0,_total=7"}},
      {"static columns from a JSON text",
       {{"identityField", "id"}, {"pivotField", "q"}, {"valueField", "v"}, {"aggFn", "count"},
        {"pivotColumns", "[{\"value\": \"Q2\", \"alias\": \"second\"}]"}},
       {"id=1,second=1", "id=2,second=null"}},
      {"unpivot from a JSON array", {{"pivotMode", "unpivot"}, {"unpivotColumns", Json::array({"v"})}},
       {"id=1,q=Q1,key=v,value=10", "id=1,q=Q2,key=v,value=5", "id=2,q=Q1,key=v,value=7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = pivot(kPivotRows, c.props);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.result.value().at("p").rows_in, 3u);
    // Output is counted after the rotation, so two groups give 2 although three rows came in.
    EXPECT_EQ(o.result.value().at("p").rows_out, c.out.size());
    EXPECT_NE(o.err.find("[spec][pivot] p: "), std::string::npos);
    // Searches the whole stderr text, so the word may not turn up in any line of the run.
    EXPECT_EQ(o.err.find("unused"), std::string::npos) << o.err;
  }
  // An empty input is a success with no rows, not an error; the column list is given as JSON text
  // here and as an array above.
  Outcome empty = pivot(Json::array(), {{"pivotMode", "unpivot"}, {"unpivotColumns", "[\"v\"]"}});
  ASSERT_TRUE(empty.result.ok()) << empty.result.error();
  EXPECT_TRUE(empty.out.empty());
  EXPECT_EQ(empty.result.value().at("p").rows_in, 0u);
  // Three cases plus the empty run make 4. Events add up over the test, as clearing the sink does
  // not remove them, so adding a case changes this number.
  EXPECT_EQ(node_events<monitor::NodeCompleted>("p").size(), 4u);  // one per run of this test
}

TEST_F(PivotNode, Failures) {
  struct Case {
    Json props;
    std::string message;
  };
  // "v,q" is not JSON and therefore reads as no columns at all, which triggers the message about
  // selecting one. A pivot field without a value field is refused, and "Pivot" with a capital is
  // an unknown mode. A dataset source fails both without a name and with a name that the lane does
  // not declare.
  const Case cases[] = {
      {{{"pivotMode", "unpivot"}, {"unpivotColumns", "v,q"}},
       "pivot p: in unpivot mode, select at least one column to rotate."},
      {{{"pivotField", "q"}}, "pivot p: in pivot mode, pivot field and value field are required."},
      {{{"pivotMode", "Pivot"}}, "pivot p: unknown mode 'Pivot'"},
      {{{"pivotMode", "unpivot"}, {"unpivotColumns", "[\"v\"]"}, {"dataSource", "materialize"}},
       "pivot p: 'Materialize' source without a dataset name. Select it in the panel."},
      {{{"pivotMode", "unpivot"}, {"unpivotColumns", "[\"v\"]"}, {"dataSource", "materialize"},
        {"materializeName", "ds"}},
       "dataset 'ds' not declared in this lane."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = pivot(kPivotRows, c.props);
    ASSERT_FALSE(o.result.ok());
    // Only the start is compared, because the undeclared-dataset message continues with advice
    // after this sentence.
    EXPECT_EQ(o.result.error().rfind("Node p failed: " + c.message, 0), 0u) << o.result.error();
    EXPECT_TRUE(o.out.empty());
  }
  // Node p stands alone with valid settings, so the lack of both an input edge and a dataset
  // source is what fails.
  auto r = run_session(lane("L", {node("p", "pivot", Json::object(),
                                       Json{{"props", {{"pivotField", "q"}, {"valueField", "v"}}}})}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("pivot p: no connected input. Connect a flow, or choose a Materialize dataset."),
            std::string::npos)
      << r.error();
}

// The node has an input edge from "trigger" as well as a dataset, and only the dataset may supply
// rows.
TEST_F(PivotNode, DatasetSourceCountsTheDatasetRowsOnly) {
  plan::LanePlan l =
      lane("L",
           {node("src", "test_rows", {{"rows", kPivotRows}}),
            node("m", "materialize", Json::object(), Json{{"props", {{"matName", "ds"}, {"matMode", "buffer"}}}}),
            node("trigger", "test_rows", {{"rows", Json::array({{{"id", 9}}, {{"id", 8}}})}}),
            node("p", "pivot", Json::object(),
                 Json{{"props", {{"dataSource", "materialize"}, {"materializeName", "ds"}, {"pivotField", "q"},
                                 {"valueField", "v"}, {"pivotType", "dynamic"}, {"aggFn", "max"}}}}),
            node("c", "test_collector")},
           {edge("src", "output", "m", "input"), edge("trigger", "output", "p", "input"),
            edge("p", "output", "c", "input")});
  // Without this declaration the name "ds" would be unknown in the lane, as in the last case of
  // Failures.
  l.datasets.push_back({"ds", "m"});
  ::testing::internal::CaptureStderr();
  auto r = run_session(std::move(l));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // No identityField is set, so all three rows fall into one group: Q1 is max(10, 7) = 10 and Q2
  // is 5. The trigger rows with ids 9 and 8 leave no trace.
  EXPECT_EQ(rows_text(sink().rows_of("c")), (std::vector<std::string>{"Q1=10,Q2=5"}));
  // Three dataset rows; counting the two trigger rows too would give 5.
  EXPECT_EQ(r.value().at("p").rows_in, 3u);
  EXPECT_NE(err.find("[pivot] p: reads the dataset 'ds' (3 rows)\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::engine::test
