// The transform node: computed fields added, replacing, or selected; a malformed field list;
// rows leaving without waiting for more input; a closed downstream.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/node_dispatch.h"
#include "nodes/transform/transform_node.h"
#include "runtime/timer.h"
#include "engine/engine_fixture.h"
#include "nodes/expr_ir.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::transform;

using json::Json;

// Builds the JSON of a two-operand expression. The operands are taken by value and moved in, so
// one expression can be nested inside another, as the factor test does with its var call.
Json binary(const char* op, Json left, Json right) {
  return {{"kind", "BinaryOp"}, {"op", op}, {"left", std::move(left)}, {"right", std::move(right)}};
}
// A computed field in its object form. For price 2 and qty 3 it gives total 6, and for price 1 and
// qty 1 it gives total 1.
Json total_field() { return {{"name", "total"}, {"expr", binary("Mul", field_ref("price"), field_ref("qty"))}}; }

// Runs whole lanes through the engine, so a test sees the rows that a collector at the end really
// received and not the node's inner state.
class TransformNode : public EngineTest {
 protected:
  // Chains a row source, the node under test as "t" and a collector as "c", and gives back each
  // collected row as text in order of arrival. The config and props travel in the fourth argument
  // of node, while the third stays an empty object. The sink is not cleared here, so a test that
  // calls this more than once has to clear it between calls.
  std::vector<std::string> transform(Json rows, Json config, const char* kind = "transform", Json props = Json::object()) {
    auto r = run_session(lane("L",
                              {node("src", "test_rows", {{"rows", std::move(rows)}}),
                               node("t", kind, Json::object(), Json{{"config", std::move(config)}, {"props", std::move(props)}}),
                               node("c", "test_collector")},
                              {edge("src", "output", "t", "input"), edge("t", "output", "c", "input")}));
    // An EXPECT is needed because ASSERT only works in functions that return void. After a failed
    // run the method goes on and returns whatever rows were collected.
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    for (const plan::Row& row : sink().rows_of("c")) out.push_back(describe_row(row));
    return out;
  }
};

TEST_F(TransformNode, ModesApplyTheComputedFields) {
  // The first row has no total and the second already carries total=99 in front. The second row
  // therefore shows both whether an existing value is overwritten and whether the field keeps its
  // place.
  const Json rows = Json::array({{{"price", 2}, {"qty", 3}}, {{"total", 99}, {"price", 1}, {"qty", 1}}});
  struct Case {
    Json config;
    std::vector<std::string> expected;
  };
  // Only the exact text "replace" turns the 99 into 1*1=1, and it does so in place, ahead of
  // price. "Replace", an empty mode and an absent mode all act as add, which leaves an existing
  // field alone. When the field list is refused, add passes the rows unchanged, while select has
  // nothing to keep and gives empty rows.
  const Case cases[] = {
      {{{"mode", "add"}, {"fields", {total_field()}}}, {"price=2,qty=3,total=6", "total=99,price=1,qty=1"}},
      {{{"mode", "replace"}, {"fields", {total_field()}}}, {"price=2,qty=3,total=6", "total=1,price=1,qty=1"}},
      {{{"mode", "Replace"}, {"fields", {total_field()}}}, {"price=2,qty=3,total=6", "total=99,price=1,qty=1"}},
      {{{"mode", ""}, {"fields", {total_field()}}}, {"price=2,qty=3,total=6", "total=99,price=1,qty=1"}},
      {{{"fields", {total_field()}}}, {"price=2,qty=3,total=6", "total=99,price=1,qty=1"}},
      // Array form of a field; select keeps only the computed fields, in list order.
      {{{"mode", "select"}, {"fields", Json::array({Json::array({"b", literal("x")}), Json::array({"a", field_ref("qty")})})}},
       {"b=x,a=3", "b=x,a=1"}},
      // A field never sees another computed field: b reads the incoming a (Null here).
      {{{"mode", "replace"},
        {"fields", {{{"name", "a"}, {"expr", literal(5)}}, {{"name", "b"}, {"expr", binary("Add", field_ref("a"), literal(1))}}}}},
       {"price=2,qty=3,a=5,b=", "total=99,price=1,qty=1,a=5,b="}},
      // One malformed element: nothing is computed at all.
      {{{"mode", "select"}, {"fields", {total_field(), {{"name", 3}, {"expr", literal(1)}}}}}, {"", ""}},
      {{{"mode", "add"}, {"fields", {total_field(), Json::array({"x"})}}}, {"price=2,qty=3", "total=99,price=1,qty=1"}},
      {{{"mode", "add"}, {"fields", {total_field(), {{"name", "x"}, {"expr", {{"kind", "Nope"}}}}}}},
       {"price=2,qty=3", "total=99,price=1,qty=1"}},
      {{{"mode", "add"}, {"fields", total_field()}}, {"price=2,qty=3", "total=99,price=1,qty=1"}},
  };
  for (const Case& c : cases) {
    // The cases carry no name, so the dumped config identifies the one that failed.
    SCOPED_TRACE(c.config.dump());
    // Each case runs a new lane with the same collector id, so earlier rows are dropped first and
    // the comparison sees this case alone.
    sink().clear();
    EXPECT_EQ(transform(rows, c.config), c.expected);
  }
}

// Checks three things in one run: an expression can read a lane variable, a long input keeps its
// order, and each incoming row yields exactly one outgoing row.
TEST_F(TransformNode, LaneVariablesAndManyRows) {
  Json rows = Json::array();
  for (int i = 1; i <= 2500; ++i) rows.push_back({{"n", i}});
  // The argument is the variable's name as a literal. Its value comes from the lane's variables,
  // not from a field of the row.
  Json var_call = {{"kind", "FunctionCall"}, {"name", "var"}, {"args", {literal("factor")}}};
  plan::LanePlan l = lane("L",
                          {node("src", "test_rows", {{"rows", rows}}),
                           node("t", "transform", Json::object(),
                                Json{{"config", {{"fields", {{{"name", "m"}, {"expr", binary("Mul", field_ref("n"), var_call)}}}}}}}),
                           node("c", "test_collector")},
                          {edge("src", "output", "t", "input"), edge("t", "output", "c", "input")});
  // The variable has to be in the plan before the plan is moved into the run below.
  l.variables.emplace("factor", plan::Value::integer(10));
  auto r = run_session(std::move(l));
  ASSERT_TRUE(r.ok()) << r.error();
  auto out = sink().rows_of("c");
  // Stops the test on a wrong count, as the loop and the statistics below would then only add
  // noise.
  ASSERT_EQ(out.size(), 2500u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Row i was sent with n = i + 1, so index 0 must hold 10 and index 2499 must hold 25000. A
    // swapped, lost or doubled row would break the sequence.
    ASSERT_EQ(int_field(out[i], "m"), static_cast<std::int64_t>(10 * (i + 1)));
  }
  EXPECT_EQ(r.value().at("t").rows_in, 2500u);
  EXPECT_EQ(r.value().at("t").rows_out, 2500u);
}

// Rows whose fields sit in other places from row to row, or are missing: every computed field
// reads each row's own values, whether it reads them straight from the row (operators and
// concat of plain names) or through the general evaluation beside such fields.
TEST_F(TransformNode, FieldsReadEachRowWhereverItsValuesSit) {
  // The layouts change from one row to the next: a comes first, then second, then first again, is
  // absent in the fourth row, and stands third behind c in the fifth. A field position remembered
  // from the previous row would pick up the wrong value or none.
  const Json rows = Json::array({{{"a", 1}, {"b", "p"}},
                                 {{"b", "q"}, {"a", 2}},
                                 {{"a", 3}, {"b", "r"}},
                                 {{"b", "s"}},
                                 {{"c", 0}, {"b", "t"}, {"a", 5}},
                                 {{"b", "u"}, {"a", 6}}});
  // Without an a the product is Null, shown as "p=", and not 0 or the previous row's result.
  const Json product = {{"name", "p"}, {"expr", binary("Mul", field_ref("a"), literal(10))}};
  // Unlike the product, concat treats an absent field as empty text: the fourth row gives "x" +
  // "s" + nothing, which is "xs".
  const Json label = {{"name", "l"},
                      {"expr", {{"kind", "FunctionCall"}, {"name", "concat"}, {"args", {literal("x"), field_ref("b"), field_ref("a")}}}}};
  // Used in the second case only. The p and l values expected there are the same as in the first
  // case, so a neighbour evaluated another way must not change them.
  const Json upper = {{"name", "u"}, {"expr", {{"kind", "FunctionCall"}, {"name", "upper"}, {"args", {field_ref("b")}}}}};
  struct Case {
    Json fields;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{product, label},
       {"a=1,b=p,p=10,l=xp1", "b=q,a=2,p=20,l=xq2", "a=3,b=r,p=30,l=xr3", "b=s,p=,l=xs", "c=0,b=t,a=5,p=50,l=xt5",
        "b=u,a=6,p=60,l=xu6"}},
      {{upper, product, label},
       {"a=1,b=p,u=P,p=10,l=xp1", "b=q,a=2,u=Q,p=20,l=xq2", "a=3,b=r,u=R,p=30,l=xr3", "b=s,u=S,p=,l=xs",
        "c=0,b=t,a=5,u=T,p=50,l=xt5", "b=u,a=6,u=U,p=60,l=xu6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    sink().clear();
    // The config names no mode, so the fields are added after the row's own ones, in list order.
    EXPECT_EQ(transform(rows, {{"fields", c.fields}}), c.expected);
  }
}

// An output nobody reads: every row still counts as delivered, short batches and whole ones
// alike.
TEST_F(TransformNode, RowsForAnUnreadOutputCountAsDelivered) {
  const Json label = {{"kind", "FunctionCall"}, {"name", "concat"}, {"args", {literal("row "), field_ref("n")}}};
  const Json fields = {{{"name", "p"}, {"expr", binary("Mul", field_ref("n"), literal(2))}}, {{"name", "l"}, {"expr", label}}};
  for (const int count : {1, 256, 2500}) {
    SCOPED_TRACE(count);
    Json rows = Json::array();
    for (int i = 1; i <= count; ++i) rows.push_back({{"n", i}});
    // Node t is the last node here and its output has no edge. The lane must still end well
    // instead of blocking on rows that nobody takes.
    auto r = run_session(lane("L",
                              {node("src", "test_rows", {{"rows", rows}}),
                               node("t", "transform", Json::object(), Json{{"config", {{"fields", fields}}}})},
                              {edge("src", "output", "t", "input")}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().at("t").rows_in, static_cast<std::uint64_t>(count));
    EXPECT_EQ(r.value().at("t").rows_out, static_cast<std::uint64_t>(count));
    // Progress reports (at most one a while) never count a row out before it came in.
    for (const auto& e : node_events<monitor::NodeProgress>("t")) EXPECT_LE(e.rows_out, e.rows_in);
  }
}

// The prop says mode select, which would leave only b=2 if it were read. The expected row still
// has a=1, so the prop has no effect and is listed as unused together with zeta. The report
// carries the name transform although the kind is transform_fields.
TEST_F(TransformNode, TransformFieldsReportsAsTransformWithEveryPropUnused) {
  ::testing::internal::CaptureStderr();
  auto out = transform(Json::array({{{"a", 1}}}), {{"fields", {{{"name", "b"}, {"expr", literal(2)}}}}}, "transform_fields",
                       {{"mode", "select"}, {"zeta", 1}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, (std::vector<std::string>{"a=1,b=2"}));
  // Searched for as a part of the captured text, since a run may write other lines to stderr as
  // well.
  EXPECT_NE(err.find("[spec][transform] t: 2 props received, unused: mode, zeta\n"), std::string::npos) << err;
}

// The node "gone" has an unknown kind and fails, which closes the output of t while t still has
// rows to deliver. The lane fails because of "gone", but t itself must report completion.
TEST_F(TransformNode, ADownstreamThatClosesEndsTheNodeSuccessfully) {
  Json rows = Json::array();
  for (int i = 1; i <= 3000; ++i) rows.push_back({{"n", i}});
  auto r = run_session(lane("L",
                            {node("src", "test_rows", {{"rows", rows}}), node("t", "transform"), node("gone", "no_such_kind")},
                            {edge("src", "output", "t", "input"), edge("t", "output", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node gone failed: Unsupported node type: no_such_kind");
  auto completed = events_of_kind<monitor::NodeCompleted>();
  auto t = std::find_if(completed.begin(), completed.end(), [](auto& e) { return e.node_id == "t"; });
  ASSERT_NE(t, completed.end());
  // Fewer rows out than the 3000 offered shows that t stopped early instead of counting rows it
  // could no longer deliver.
  EXPECT_LT(t->stats.rows_out, 3000u);
}

// The null fourth argument leaves the node without a spec. This is an error of the node, unlike a
// malformed field list, which only means that nothing is computed.
TEST_F(TransformNode, AMissingSpecFailsTheNode) {
  auto r = run_session(lane("L", {node("src", "test_rows", {{"rows", Json::array({{{"a", 1}}})}}),
                                  node("t", "transform", Json::object(), nullptr)},
                            {edge("src", "output", "t", "input")}));
  ASSERT_FALSE(r.ok());
  // A search from the back that may only match at position 0 is a test for a prefix, so the
  // message may go on after this text.
  EXPECT_EQ(r.error().rfind("Node t failed: transform t: spec missing in the plan", 0), 0u) << r.error();
}

// The body entered directly: a row with nothing behind it leaves while the input is still
// open, rather than waiting for a batch to fill.
TEST_F(TransformNode, ALoneRowLeavesAtOnce) {
  // The test keeps the sending end of the input and the receiving end of the output. The other two
  // ends are moved into the node's ports.
  auto [in_sender, in_receiver] = PortChannel::create(port_capacity);
  auto [out_sender, out_receiver] = PortChannel::create(port_capacity);
  NodeContext ctx;
  ctx.source.run_id = run_id_;
  ctx.source.node_id = "t";
  ctx.settings_json = Json{{"config", {{"fields", {{{"name", "b"}, {"expr", literal(1)}}}}}}};
  NodePorts ports;
  ports.main_input = std::move(in_receiver);
  ports.main_output = std::move(out_sender);
  // The body has to be running before the exchange starts, because the exchange waits for the row
  // that the body sends back.
  auto body = runtime::spawn_on<Result<monitor::NodeStats>>(rt_.executor(), run_transform(std::move(ctx), std::move(ports)));

  // Sends one row and then waits for the answer without closing the input. The channel ends are
  // passed by reference, and both outlive the call that runs this coroutine.
  auto exchange = [](PortSender& in, PortReceiver& out) -> asio::awaitable<std::optional<plan::Row>> {
    plan::Row row = plan::new_empty_row();
    plan::put_row_field(row, "a", plan::Value::integer(1));
    co_await in.send(std::move(row));
    co_return co_await out.receive();
  };
  // A node that held the row back for a fuller batch would never answer, since nothing else is
  // sent. The ten-second bound keeps that from hanging the test.
  std::optional<plan::Row> got = run_bounded(rt_, exchange(in_sender, out_receiver), std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(describe_row(*got), "a=1,b=1");
  // Releasing the sender ends the input. Without it the body would go on waiting for rows and the
  // wait below would not return.
  in_sender.release();
  runtime::TaskResult<Result<monitor::NodeStats>> ended = body.wait();
  // The value may only be read once a panic and a cancellation have been ruled out.
  ASSERT_FALSE(ended.is_panic() || ended.is_cancelled());
  ASSERT_TRUE(ended.value().ok());
  EXPECT_EQ(ended.value()->rows_out, 1u);
}

}  // namespace
}  // namespace velmora::engine::test
