// The tmap node in a lane: lookups loaded before the main flow, the three join types, key
// texts, transforms with counters and their once-per-main-row reuse, output filters, typed
// output fields, rejected rows, ports wired by name, and the node's events.
#include "nodes/tmap/tmap_node.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine_fixture.h"
#include "expr/evaluator.h"
#include "expr/expr_node_reader.h"
#include "nodes/expr_ir.h"

namespace velmora::engine::test {
namespace {

using json::Json;

Json ref(const char* name) { return {{"kind", "DirectFieldRef"}, {"field", name}}; }
Json scoped(const char* input, const char* field) { return {{"kind", "FieldRef"}, {"input", input}, {"field", field}}; }

Json field(const char* name, Json expr, const char* type = "string") {
  return {{"name", name}, {"type", type}, {"expr", std::move(expr)}};
}
Json output(const char* id, Json fields, Json filter = nullptr) {
  return {{"output_id", id}, {"label", id}, {"filter_expr", std::move(filter)}, {"fields", std::move(fields)}};
}
Json lookup(const char* input_id, const char* label, const char* join_type, Json pairs) {
  return {{"input_id", input_id}, {"label", label}, {"join_type", join_type}, {"join_pairs", std::move(pairs)}};
}
Json pair(Json src, const char* dst_field, Json dst = nullptr) {
  return {{"src_key_expr", std::move(src)}, {"dst_field", dst_field}, {"dst_key_expr", std::move(dst)}};
}
Json tmap_plan(Json lookups, Json outputs, Json transforms = Json::array(), const char* main = "orders") {
  return {{"main_input_id", main}, {"lookups", std::move(lookups)}, {"outputs", std::move(outputs)},
          {"transforms", std::move(transforms)}, {"lane_variables", Json::array()}};
}

const Json kOrders = Json::array({{{"id", 1}, {"cust", 7}}, {{"id", 2}, {"cust", 8}}, {{"id", 3}, {"cust", 9}}});
// Key 7 twice (as text: it matches the integer 7), 8 once.
const Json kCustomers =
    Json::array({{{"cid", "7"}, {"name", "A"}}, {{"cid", "7"}, {"name", "B"}}, {{"cid", 8.0}, {"name", "C"}}});

class TMapTest : public EngineTest {
 protected:
  // Main rows into "input_main", each lookup's rows into its port; every output to a
  // collector named after it.
  Result<SessionNodeStats> run(Json plan, Json main_rows, std::vector<std::pair<std::string, Json>> lookups,
                               std::vector<std::string> outputs) {
    std::vector<plan::NodePlan> nodes{node("m", "test_rows", {{"rows", std::move(main_rows)}}),
                                      node("t", "tmap", Json::object(), Json{{"config", std::move(plan)}})};
    std::vector<plan::EdgePlan> edges{edge("m", "output", "t", "input_main")};
    for (auto& [port, rows] : lookups) {
      nodes.push_back(node("l_" + port, "test_rows", {{"rows", rows}}));
      edges.push_back(edge("l_" + port, "output", "t", port));
    }
    for (const std::string& o : outputs) {
      nodes.push_back(node("c_" + o, "test_collector"));
      edges.push_back(edge("t", o, "c_" + o, "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<std::string> rows_of(const std::string& output) {
    std::vector<std::string> out;
    for (const plan::Row& row : sink().rows_of("c_" + output)) out.push_back(describe_row(row));
    return out;
  }
};

TEST_F(TMapTest, JoinTypesMatchKeysAsText) {
  struct Case {
    const char* join_type;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
    std::uint64_t rows_rejected;
  };
  const Case cases[] = {
      {"inner", {"id=1,name=A", "id=1,name=B", "id=2,name=C"}, {"id=3,name="}, 1},
      {"left", {"id=1,name=A", "id=1,name=B", "id=2,name=C", "id=3,name="}, {}, 0},
      {"first", {"id=1,name=A", "id=2,name=C", "id=3,name="}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.join_type);
    sink().clear();
    mark_ = bus_mark();
    Json fields = Json::array({field("id", ref("id")), field("name", scoped("customers", "name"))});
    Json plan = tmap_plan(Json::array({lookup("in_c", "customers", c.join_type, Json::array({pair(ref("cust"), "cid")}))}),
                          Json::array({output("out", fields), output("output_rejected", fields, literal(false))}));
    auto r = run(plan, kOrders, {{"in_c", kCustomers}}, {"out", "output_rejected"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rows_of("out"), c.out);
    // The rejected output ignores its filter and sees the main row alone.
    EXPECT_EQ(rows_of("output_rejected"), c.rejected);
    auto completed = node_events<monitor::NodeCompleted>("t");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].stats.rows_in, 3u);
    EXPECT_EQ(completed[0].stats.rows_rejected, c.rows_rejected);
    EXPECT_EQ(completed[0].stats.rows_out, c.out.size() + c.rejected.size());
  }
}

TEST_F(TMapTest, CombinationsMultiplyAndKeysJoinWithoutEscaping) {
  // Two left lookups with 2 and 3 rows for the key: six combinations, in arrival order.
  Json a = Json::array({{{"k", 1}, {"a", "a1"}}, {{"k", 1}, {"a", "a2"}}});
  Json b = Json::array({{{"k", 1}, {"b", "b1"}}, {{"k", 1}, {"b", "b2"}}, {{"k", 1}, {"b", "b3"}}});
  Json plan = tmap_plan(Json::array({lookup("in_a", "A", "left", Json::array({pair(ref("k"), "k")})),
                                     lookup("in_b", "B", "left", Json::array({pair(ref("k"), "k")}))}),
                        Json::array({output("out", Json::array({field("a", scoped("A", "a")), field("b", scoped("in_b", "b"))}))}));
  ASSERT_TRUE(run(plan, Json::array({{{"k", 1}}}), {{"in_a", a}, {"in_b", b}}, {"out"}).ok());
  EXPECT_EQ(rows_of("out"), (std::vector<std::string>{"a=a1,b=b1", "a=a1,b=b2", "a=a1,b=b3", "a=a2,b=b1",
                                                       "a=a2,b=b2", "a=a2,b=b3"}));

  // Two parts a|b + c and a + b|c make the same key; Null and a missing field are the empty
  // text; case counts.
  sink().clear();
  Json l = Json::array({{{"x", "a"}, {"y", "b|c"}, {"v", "pipe"}}, {{"x", ""}, {"y", ""}, {"v", "empty"}},
                        {{"x", "A"}, {"y", "b"}, {"v", "upper"}}});
  Json p2 = tmap_plan(Json::array({lookup("in_l", "L", "left", Json::array({pair(ref("p"), "x"), pair(ref("q"), "y")}))}),
                      Json::array({output("out", Json::array({field("v", scoped("L", "v"))}))}));
  Json mains = Json::array({{{"p", "a|b"}, {"q", "c"}}, {{"p", nullptr}}, {{"p", "a"}, {"q", "b"}}});
  ASSERT_TRUE(run(p2, mains, {{"in_l", l}}, {"out"}).ok());
  EXPECT_EQ(rows_of("out"), (std::vector<std::string>{"v=pipe", "v=empty", "v="}));
}

// A key that only reads fields is computed for a whole batch ahead, and an Int key is looked
// for as an integer; a key computed by a function is found row by row through its text. Over
// several batches, with every kind of key, both find the same rows.
TEST_F(TMapTest, KeysComputedAheadFindWhatKeysComputedPerRowFind) {
  const Json kinds[] = {7, "7", 7.0, 7.5, "07", nullptr, "x", -3, 1000};
  Json lookups = Json::array();
  for (std::size_t i = 0; i < std::size(kinds); ++i) lookups.push_back({{"cid", kinds[i]}, {"name", fmt::format("L{}", i)}});
  lookups.push_back({{"name", "missing"}});
  lookups.push_back({{"cid", 7}, {"name", "seven again"}});
  Json mains = Json::array();
  for (int n = 0; n < 600; ++n) {
    Json row = {{"id", n}};
    if (n % 10 != 9) row["cust"] = kinds[n % std::size(kinds)];
    mains.push_back(std::move(row));
  }
  Json fields = Json::array({field("id", ref("id")), field("name", scoped("customers", "name"))});
  Json concat = {{"kind", "FunctionCall"}, {"name", "concat"}, {"args", Json::array({ref("cust")})}};
  std::vector<std::string> per_join[2];
  for (const char* join_type : {"inner", "left"}) {
    for (int computed = 0; computed < 2; ++computed) {
      sink().clear();
      Json key = computed ? concat : ref("cust");
      Json plan = tmap_plan(Json::array({lookup("in_c", "customers", join_type, Json::array({pair(key, "cid")}))}),
                            Json::array({output("out", fields)}));
      auto r = run(plan, mains, {{"in_c", lookups}}, {"out"});
      ASSERT_TRUE(r.ok()) << r.error();
      per_join[computed] = rows_of("out");
    }
    SCOPED_TRACE(join_type);
    EXPECT_EQ(per_join[0], per_join[1]);
    // Rows 0 (7 as Int), 1 ("7") and 2 (7.0) each find the four rows whose key reads "7".
    ASSERT_GE(per_join[0].size(), 12u);
    EXPECT_EQ(std::vector<std::string>(per_join[0].begin(), per_join[0].begin() + 4),
              (std::vector<std::string>{"id=0,name=L0", "id=0,name=L1", "id=0,name=L2", "id=0,name=seven again"}));
    EXPECT_EQ(per_join[0][11], "id=2,name=seven again");
  }
}

// An operator over two plain operands is worked out in place when both read Ints, in output
// fields and in main keys. Every operator with every kind of operand gives what the
// interpreter gives the same row: Null where Ints have no result, the general rules for the
// other kinds and for a missing field.
TEST_F(TMapTest, OperatorsOverPlainOperandsGiveWhatTheInterpreterGives) {
  const char* ops[] = {"Add", "Sub", "Mul", "Div", "Mod", "Eq", "Ne", "Lt", "Lte", "Gt", "Gte", "Concat"};
  const Json lefts[] = {7, -7, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  const Json rights[] = {2, -3, 0, -1, 1, 2.5, "3", nullptr};
  Json mains = Json::array();
  for (const Json& a : lefts) {
    for (const Json& b : rights) mains.push_back({{"a", a}, {"b", b}});
    mains.push_back({{"a", a}});  // no b at all
  }
  auto bin = [](const char* op, Json l, Json r) {
    return Json{{"kind", "BinaryOp"}, {"op", op}, {"left", std::move(l)}, {"right", std::move(r)}};
  };
  // Per operator: both operands read, a read and a constant, a constant and a read.
  std::vector<Json> exprs;
  Json fields = Json::array();
  for (const char* op : ops) {
    exprs.push_back(bin(op, scoped("orders", "a"), scoped("orders", "b")));
    exprs.push_back(bin(op, scoped("orders", "a"), literal(5)));
    exprs.push_back(bin(op, literal(-5), scoped("orders", "b")));
  }
  for (std::size_t k = 0; k < exprs.size(); ++k) fields.push_back(field(fmt::format("f{}", k).c_str(), exprs[k]));
  // The expected values, from the interpreter over each main row as the node sees it.
  auto expected_of = [](const Json& expr, const Json& main) {
    plan::Row row;
    for (const auto& [name, value] : main.items()) plan::put_row_field(row, name, plan::value_from_json(value));
    expr::EvalContext ctx;
    ctx.add_input("orders", row);
    ctx.add_input("main", row);
    return expr::eval_expr_node(*expr::parse_expr_node(expr), ctx);
  };
  ASSERT_TRUE(run(tmap_plan(Json::array(), Json::array({output("out", fields)})), mains, {}, {"out"}).ok());
  const auto rows = sink().rows_of("c_out");
  ASSERT_EQ(rows.size(), mains.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < exprs.size(); ++k) {
      EXPECT_EQ(rows[r].values.at(k), expected_of(exprs[k], mains[r])) << mains[r].dump() << " " << exprs[k].dump();
    }
  }

  // As a main key (plain names and constants, read from the main row, whatever the main
  // input is named): each row finds the one lookup row filed under the text of its expected
  // key, Null's being the empty text, an Int's its digits.
  struct KeyCase {
    Json key;
    const char* main;
  };
  std::vector<KeyCase> key_cases;
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Mod", "Lt", "Concat"}) {
    key_cases.push_back({bin(op, ref("a"), ref("b")), "orders"});
  }
  key_cases.push_back({bin("Mod", ref("a"), literal(5)), "row"});
  key_cases.push_back({bin("Sub", literal(-5), ref("b")), "__transforms__"});
  key_cases.push_back({bin("Mul", scoped("orders", "a"), ref("b")), "orders"});
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.key.dump() + " " + c.main);
    sink().clear();
    const Json& key = c.key;
    std::vector<std::string> texts, expected;
    for (const Json& m : mains) {
      const std::string text = plan::value_to_text(expected_of(key, m));
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
      expected.push_back("name=k" + text);
    }
    Json lookup_rows = Json::array();
    for (const std::string& t : texts) lookup_rows.push_back({{"cid", t}, {"name", "k" + t}});
    Json plan = tmap_plan(Json::array({lookup("in_k", "K", "inner", Json::array({pair(key, "cid")}))}),
                          Json::array({output("out", Json::array({field("name", scoped("K", "name"))}))}),
                          Json::array(), c.main);
    ASSERT_TRUE(run(plan, mains, {{"in_k", lookup_rows}}, {"out"}).ok());
    EXPECT_EQ(rows_of("out"), expected);
  }
}

TEST_F(TMapTest, LookupsWithoutPairsOrPortsAndTheLoadLine) {
  // in_e has no join pairs: loaded and reported, never matched. in_x has no edge: empty,
  // and as an inner lookup it rejects every row.
  Json plan = tmap_plan(Json::array({lookup("in_e", "E", "inner", Json::array()),
                                     lookup("in_x", "X", "inner", Json::array({pair(ref("id"), "id")}))}),
                        Json::array({output("out", Json::array({field("id", ref("id"))}))}));
  ::testing::internal::CaptureStderr();
  auto r = run(plan, kOrders, {{"in_e", kCustomers}}, {"out"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("[tmap] lookup 'E' loaded: 3 rows, 1 keys\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[tmap] lookup 'X' loaded: 0 rows, 0 keys\n"), std::string::npos) << err;
  EXPECT_TRUE(rows_of("out").empty());
  EXPECT_EQ(node_events<monitor::NodeCompleted>("t").at(0).stats.rows_rejected, 3u);
}

TEST_F(TMapTest, TransformsCountersAndScopes) {
  Json customers = Json::array({{{"cid", 7}, {"name", "cust"}}, {{"cid", 7}, {"name", "cust2"}}, {{"cid", 7}, {"name", "cust3"}}});
  Json transforms = Json::array({
      {{"id", "1"}, {"output_name", "once"}, {"output_type", "int"}, {"expr", ref("lane.seq_a")}, {"once_per_main_row", true}},
      {{"id", "2"}, {"output_name", "each"}, {"output_type", "int"}, {"expr", ref("lane.seq_b")}},
      // A transform sees those before it, bare or through "__transforms__", never a later one.
      {{"id", "3"}, {"output_name", "twice"}, {"output_type", "x"},
       {"expr", {{"kind", "BinaryOp"}, {"op", "Mul"}, {"left", scoped("__transforms__", "once")}, {"right", literal(2)}}}},
      {{"id", "4"}, {"output_name", "sees_later"}, {"output_type", "x"}, {"expr", ref("late")}},
      {{"id", "5"}, {"output_name", "late"}, {"output_type", "x"}, {"expr", literal("L")}},
      // In a transform a bare name prefers the main row.
      {{"id", "6"}, {"output_name", "t_name"}, {"output_type", "x"}, {"expr", ref("name")}},
  });
  Json fields = Json::array({field("id", ref("id")), field("once", ref("once")), field("each", ref("each")),
                             field("twice", ref("twice")), field("sees_later", ref("sees_later")),
                             field("t_name", ref("t_name")),
                             // In an output field "customers" sorts before "orders".
                             field("f_name", ref("name")), field("lane_x", ref("lane.x"))});
  Json plan = tmap_plan(Json::array({lookup("customers", "C", "left", Json::array({pair(ref("cust"), "cid")}))}),
                        Json::array({output("out", fields)}), transforms);
  Json mains = Json::array({{{"id", 1}, {"cust", 7}, {"name", "order"}}, {{"id", 2}, {"cust", 7}, {"name", "order"}}});
  auto r = run(plan, mains, {{"customers", customers}}, {"out"});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto rows = rows_of("out");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "id=1,once=1,each=1,twice=2,sees_later=,t_name=order,f_name=cust,lane_x=");
  EXPECT_EQ(rows[1], "id=1,once=1,each=2,twice=2,sees_later=,t_name=order,f_name=cust2,lane_x=");
  EXPECT_EQ(rows[2], "id=1,once=1,each=3,twice=2,sees_later=,t_name=order,f_name=cust3,lane_x=");
  EXPECT_EQ(rows[3], "id=2,once=2,each=4,twice=4,sees_later=,t_name=order,f_name=cust,lane_x=");

  // Over batches and the waits while full batches of output rows leave, every main row draws
  // from the node's counter: matched, missed (left) and rejected (inner) alike.
  for (const char* join_type : {"left", "inner"}) {
    SCOPED_TRACE(join_type);
    sink().clear();
    Json many = Json::array();
    for (int i = 0; i < 1500; ++i) many.push_back({{"id", i}, {"cust", i % 3 == 0 ? 8 : 7}});
    // A counter of its own per run: the lane's counters outlive a run.
    const char* counter = join_type[0] == 'l' ? "lane.seq_l" : "lane.seq_i";
    Json counted =
        Json::array({{{"id", "1"}, {"output_name", "each"}, {"output_type", "int"}, {"expr", ref(counter)}}});
    Json out_fields = Json::array({field("id", ref("id")), field("each", ref("each"))});
    Json p = tmap_plan(Json::array({lookup("customers", "C", join_type, Json::array({pair(ref("cust"), "cid")}))}),
                       Json::array({output("out", out_fields), output("output_rejected", out_fields)}), counted);
    ASSERT_TRUE(run(p, many, {{"customers", Json::array({{{"cid", 7}}})}}, {"out", "output_rejected"}).ok());
    std::vector<std::string> all = rows_of("out");
    const std::vector<std::string> rejected = rows_of("output_rejected");
    all.insert(all.end(), rejected.begin(), rejected.end());
    ASSERT_EQ(all.size(), 1500u);
    std::sort(all.begin(), all.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 1500; ++i) expected.push_back(fmt::format("id={},each={}", i, i + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
  }
}

TEST_F(TMapTest, OutputFiltersTypesAndFieldOrder) {
  Json filter_truth = Json::array({{{"f", "false"}}, {{"f", "False"}}, {{"f", "0.0"}}, {{"f", "0"}}, {{"f", ""}},
                                   {{"f", nullptr}}, {{"f", 2}}, {{"f", 0}}});
  Json plan = tmap_plan(
      Json::array(),
      Json::array({output("passed", Json::array({field("f", ref("f"))}), ref("f")),
                   // A name twice: first position, last value. "string" keeps 42 an integer;
                   // "integer" on a text that is no number keeps it and counts the failure.
                   output("typed", Json::array({field("code", literal(1)), field("n", literal(42)),
                                                field("code", literal(2)), field("bad", literal("abc"), "integer"),
                                                field("good", literal("12"), "integer")}),
                          Json{{"kind", "IsNull"}, {"expr", ref("f")}})}));
  auto r = run(plan, filter_truth, {}, {"passed", "typed"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_of("passed"), (std::vector<std::string>{"f=False", "f=0.0", "f=2"}));
  const auto typed = sink().rows_of("c_typed");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(describe_row(typed[0]), "code=2,n=42,bad=abc,good=12");
  EXPECT_EQ(typed[0].values[1].kind(), plan::ValueKind::Int);
  EXPECT_EQ(typed[0].values[2].kind(), plan::ValueKind::String);
  EXPECT_EQ(typed[0].values[3].kind(), plan::ValueKind::Int);
}

TEST_F(TMapTest, EventsCountsAndConversionWarnings) {
  Json plan = tmap_plan(Json::array(),
                        Json::array({output("out", Json::array({field("bad", ref("v"), "integer")})),
                                     output("nowhere", Json::array({field("id", ref("id"))}))}));
  Json mains = Json::array();
  for (int i = 0; i < 1000; ++i) mains.push_back({{"id", i}, {"v", i < 2 ? "x" : "5"}});
  auto r = run(plan, mains, {}, {"out"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_of("out").size(), 1000u);
  // An output without an edge counts its rows as sent.
  auto stats = node_events<monitor::NodeOutputStats>("t");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].counts, (std::map<std::string, std::uint64_t>{{"nowhere", 1000}, {"out", 1000}}));
  auto logs = node_events<monitor::NodeLog>("t");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[0].target, "panel");
  EXPECT_EQ(logs[0].message, "field 'out.bad': 2 value(s) could not be converted to integer and were kept as they are");
  auto completed = node_events<monitor::NodeCompleted>("t");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].stats.rows_out, 2000u);
  // Progress comes at multiples of 500 rows (the monitor may thin it out).
  auto progress = node_events<monitor::NodeProgress>("t");
  ASSERT_GE(progress.size(), 1u);
  EXPECT_LE(progress.size(), 2u);
  EXPECT_EQ(progress[0].rows_in, 500u);

  // No main rows: empty counts, zero stats.
  sink().clear();
  mark_ = bus_mark();
  ASSERT_TRUE(run(plan, Json::array(), {}, {"out"}).ok());
  EXPECT_TRUE(node_events<monitor::NodeOutputStats>("t").at(0).counts.empty());
  EXPECT_TRUE(node_events<monitor::NodeProgress>("t").empty());
  EXPECT_EQ(node_events<monitor::NodeCompleted>("t").at(0).stats.rows_in, 0u);
}

TEST_F(TMapTest, PortsAreWiredByName) {
  // The first lookup has no edge: the port of the lookup after it must not be handed to it.
  Json plan = tmap_plan(Json::array({Json::array({"in_x", "X", "left", Json::array({pair(ref("cust"), "cid")})}),
                                     lookup("in_c", "customers", "inner", Json::array({pair(ref("cust"), "cid")}))}),
                        Json::array({output("out", Json::array({field("name", scoped("customers", "name"))}))}));
  auto r = run(plan, kOrders, {{"in_c", kCustomers}}, {"out"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_of("out"), (std::vector<std::string>{"name=A", "name=B", "name=C"}));
}

// The plan and each of its records may be written as an array of member values: the ports
// are those of the same plan written as objects.
TEST_F(TMapTest, ArrayFormPlansWireTheSamePorts) {
  const Json key = Json::array({pair(ref("cust"), "cid")});
  const Json fields = Json::array({field("id", ref("id")), field("name", scoped("customers", "name"))});
  const Json lookup_array = Json::array({"in_c", "customers", "left", Json::array({Json::array({ref("cust"), "cid", nullptr})})});
  const Json out_array = Json::array({"out", "out", nullptr, Json::array({Json::array({"id", "string", ref("id")}),
                                                                        Json::array({"name", "string", scoped("customers", "name")})})});
  const Json none_array = Json::array({"none", "none", nullptr, Json::array()});
  struct Case {
    const char* form;
    Json plan;
  };
  const Case cases[] = {
      {"object", tmap_plan(Json::array({lookup("in_c", "customers", "left", key)}),
                           Json::array({output("none", Json::array()), output("out", fields)}))},
      {"array", Json::array({"orders", Json::array({lookup_array}), Json::array({none_array, out_array}), Json::array(),
                             Json::array()})},
      {"object of arrays", tmap_plan(Json::array({lookup_array}), Json::array({none_array, out_array}))},
      {"array of objects", Json::array({"orders", Json::array({lookup("in_c", "customers", "left", key)}),
                                        Json::array({output("none", Json::array()), output("out", fields)}),
                                        Json::array(), Json::array()})},
  };
  for (const Case& c : cases) {
    sink().clear();
    auto r = run(c.plan, kOrders, {{"in_c", kCustomers}}, {"out"});
    ASSERT_TRUE(r.ok()) << c.form << ": " << r.error();
    EXPECT_EQ(rows_of("out"), (std::vector<std::string>{"id=1,name=A", "id=1,name=B", "id=2,name=C", "id=3,name="}))
        << c.form;
  }
}

TEST_F(TMapTest, Refusals) {
  auto no_main = run_session(lane("L", {node("t", "tmap", Json::object(), Json{{"config", tmap_plan(Json::array(), Json::array())}})}));
  ASSERT_FALSE(no_main.ok());
  EXPECT_NE(no_main.error().find("tmap t requires a connected main input"), std::string::npos) << no_main.error();

  Json no_lane_variables = tmap_plan(Json::array(), Json::array());
  no_lane_variables.erase("lane_variables");
  auto bad = run(no_lane_variables, kOrders, {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("tmap t: invalid config: missing field `lane_variables`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace velmora::engine::test
