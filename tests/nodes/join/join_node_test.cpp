// The join node: every join type over keys with nulls and duplicates, composite keys and case,
// field prefixes, cross and custom joins, the reports, and the closed downstream.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fixture.h"
#include "monitor/monitor_event.h"
#include "nodes/join/join_node.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;

const Json kLeftRows = Json::array({{{"id", 1}, {"a", "x"}},
                                    {{"id", 2}, {"a", "y"}},
                                    {{"id", nullptr}, {"a", "n"}},
                                    {{"a", "m"}},
                                    {{"id", 3}, {"a", "z"}}});
const Json kRightRows = Json::array({{{"id", 1}, {"v", "p"}},
                                     {{"id", 1}, {"v", "q"}},
                                     {{"id", 2}, {"v", "r"}},
                                     {{"id", nullptr}, {"v", "s"}},
                                     {{"id", 4}, {"v", "t"}}});

class JoinNode : public EngineTest {
 protected:
  struct Outcome {
    Result<SessionNodeStats> result;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
  };
  // left -> j.input_left, right -> j.input_right; j -> c (output), r (reject)
  Outcome join(Json left, Json right, Json props) {
    sink().clear();
    auto r = run_session(lane("L",
                              {node("left", "test_rows", {{"rows", std::move(left)}}),
                               node("right", "test_rows", {{"rows", std::move(right)}}),
                               node("j", "join", Json::object(), Json{{"props", std::move(props)}}),
                               node("c", "test_collector"), node("r", "test_collector")},
                              {edge("left", "output", "j", "input_left"), edge("right", "output", "j", "input_right"),
                               edge("j", "output", "c", "input"), edge("j", "reject", "r", "input")}));
    return {std::move(r), rows_text(sink().rows_of("c")), rows_text(sink().rows_of("r"))};
  }
};

Json by_id(Json extra) {
  Json p = {{"leftKey", "id"}, {"rightKey", "id"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST_F(JoinNode, KeyJoinTypesWithNullsAndDuplicates) {
  const std::string j1p = "id=1,a=x,r_id=1,v=p", j1q = "id=1,a=x,r_id=1,v=q", j2 = "id=2,a=y,r_id=2,v=r";
  const std::string l3 = "id=null,a=n", l4 = "a=m", l5 = "id=3,a=z";
  const std::string r3 = "r_id=null,v=s", r4 = "r_id=4,v=t";
  struct Case {
    const char* name;
    Json props;
    std::vector<std::string> out;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"inner", by_id({{"join_type", "inner"}}), {j1p, j1q, j2}, {l3, l4, l5}},
      {"left", by_id({{"join_type", "left"}}), {j1p, j1q, j2, l3, l4, l5}, {}},
      {"right", by_id({{"join_type", "right"}}), {j1p, j1q, j2, r3, r4}, {}},
      {"full", by_id({{"join_type", "full"}}), {j1p, j1q, j2, l3, l4, l5, r3, r4}, {}},
      {"semi", by_id({{"join_type", "semi"}}), {"id=1,a=x", "id=2,a=y"}, {l3, l4, l5}},
      {"anti", by_id({{"join_type", "anti"}}), {l5}, {}},
      {"inner, null keys included", by_id({{"nullKeys", "include"}}),
       {j1p, j1q, j2, "id=null,a=n,r_id=null,v=s", "a=m,r_id=null,v=s"}, {l5}},
      {"anti, null keys included", by_id({{"join_type", "anti"}, {"nullKeys", "include"}}), {l5}, {}},
      {"left, null keys included", by_id({{"join_type", "left"}, {"nullKeys", "include"}}),
       {j1p, j1q, j2, "id=null,a=n,r_id=null,v=s", "a=m,r_id=null,v=s", l5}, {}},
      {"full, null keys included", by_id({{"join_type", "full"}, {"nullKeys", "include"}}),
       {j1p, j1q, j2, "id=null,a=n,r_id=null,v=s", "a=m,r_id=null,v=s", l5, r4}, {}},
      {"first match", by_id({{"duplicates", "first"}}), {j1p, j2}, {l3, l4, l5}},
      {"last match", by_id({{"duplicates", "last"}}), {j1q, j2}, {l3, l4, l5}},
      {"an unknown duplicates word keeps all", by_id({{"duplicates", "First"}}), {j1p, j1q, j2}, {l3, l4, l5}},
      {"full, first match: the other duplicate comes alone", by_id({{"join_type", "full"}, {"duplicates", "first"}}),
       {j1p, j2, l3, l4, l5, "r_id=1,v=q", r3, r4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = join(kLeftRows, kRightRows, c.props);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.rejected, c.rejected);
    const monitor::NodeStats& s = o.result.value().at("j");
    EXPECT_EQ(s.rows_in, 10u);
    EXPECT_EQ(s.rows_out, c.out.size());
    EXPECT_EQ(s.rows_rejected, c.rejected.size());
  }
}

TEST_F(JoinNode, Failures) {
  struct Case {
    Json props;
    std::string message;
  };
  const Case cases[] = {
      {by_id({{"nullKeys", "error"}}), "join j: null key in the left flow (field 'id')"},
      {by_id({{"duplicates", "error"}}), std::string("join j: multiple matches for key '1' (duplicates=error)")},
      {{{"rightSource", "inline"}},
       "join j: the 'inline query' right source is not supported. Put a DB Source on the right input (or in a Materialize)."},
      {{{"rightSource", "materialize"}, {"materializeName", " "}},
       "join j: right source 'Materialize' without a dataset name. Select it in the panel."},
      {{{"rightSource", "db"}, {"join_type", "nope"}}, "join j: unknown right source 'db'"},
      {{{"join_type", "Inner"}}, "join j: unknown join type 'Inner'"},
      {{{"join_type", "custom"}},
       "join j: the custom join has no condition. Write it in the panel (e.g. left.price >= right.min_price)."},
      {{{"condition", {{"kind", "Nope"}}}, {"rightSource", "inline"}}, "join j: invalid custom condition: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = join(kLeftRows, kRightRows, c.props);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().rfind("Node j failed: " + c.message, 0), 0u) << o.result.error();
  }
}

TEST_F(JoinNode, OneMatchUnderDuplicatesErrorAndNullRightKeysUnderNullKeysError) {
  Outcome o = join(Json::array({{{"id", 2}}}), kRightRows, by_id({{"duplicates", "error"}, {"nullKeys", "error"}}));
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.out, (std::vector<std::string>{"id=2,r_id=2,v=r"}));
}

TEST_F(JoinNode, CompositeKeysCaseAndPrefixes) {
  const Json left = Json::array({{{"c", "AB"}, {"d", "x"}, {"name", "l"}}, {{"c", "cd"}, {"d", 7}}});
  const Json right = Json::array({{{"c", "ab"}, {"d", "X"}, {"name", "R1"}}, {{"c", "cd"}, {"d", "7"}, {"name", "R2"}}});
  struct Case {
    const char* name;
    Json props;
    std::vector<std::string> out;
  };
  const Json pairs = Json::array({{{"left", "c"}, {"right", "c"}}, Json::array({"d", "d"})});
  const Case cases[] = {
      {"case-sensitive: an Int matches its text", {{"compositeKeys", pairs}}, {"c=cd,d=7,r_c=cd,r_d=7,r_name=R2"}},
      {"case-insensitive", {{"compositeKeys", pairs}, {"caseSensitive", "no"}},
       {"c=AB,d=x,name=l,r_c=ab,r_d=X,r_name=R1", "c=cd,d=7,r_c=cd,r_d=7,r_name=R2"}},
      {"as JSON text, with a prefix", {{"compositeKeys", pairs.dump()}, {"caseSensitive", false}, {"rightPrefix", "R."}},
       {"c=AB,d=x,name=l,R.c=ab,R.d=X,R.name=R1", "c=cd,d=7,R.c=cd,R.d=7,R.name=R2"}},
      // An unreadable list is none: with no key at all every row matches every row.
      {"unreadable list", {{"compositeKeys", Json::array({1})}, {"duplicates", "first"}, {"rightPrefix", ""}},
       {"c=AB,d=x,name=l,r_c=ab,r_d=X,r_name=R1", "c=cd,d=7,r_c=ab,r_d=X,r_name=R1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    Outcome o = join(left, right, c.props);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_EQ(o.out, c.out);
    const bool warned = err.find("join j: compositeKeys could not be read; ignored\n") != std::string::npos;
    EXPECT_EQ(warned, std::string(c.name) == "unreadable list");
  }
}

TEST_F(JoinNode, RightFieldsTakeTheLeftNamesTheyMeet) {
  Outcome o = join(Json::array({{{"id", 1}, {"r_id", "old"}}, {{"k", 2}}}), Json::array({{{"id", 1}, {"k", 2}}}),
                   {{"join_type", "cross"}});
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  // r_id is replaced in place; the second left row lacks id but id was seen before.
  EXPECT_EQ(o.out, (std::vector<std::string>{"id=1,r_id=1,k=2", "k=2,r_id=1,r_k=2"}));
}

TEST_F(JoinNode, CrossAndCustomJoins) {
  const Json left = Json::array({{{"p", 10}}, {{"p", 1}}, {{"p", 5}}});
  const Json right = Json::array({{{"min", 3}, {"id", "a"}}, {{"min", 6}, {"id", "b"}}});
  const Json condition = {{"kind", "BinaryOp"},
                          {"op", "Gte"},
                          {"left", {{"kind", "FieldRef"}, {"input", "left"}, {"field", "p"}}},
                          {"right", {{"kind", "FieldRef"}, {"input", "right"}, {"field", "min"}}}};
  Outcome cross = join(left, right, {{"join_type", "cross"}});
  ASSERT_TRUE(cross.result.ok()) << cross.result.error();
  EXPECT_EQ(cross.out.size(), 6u);
  EXPECT_EQ(cross.out[1], "p=10,min=6,id=b");

  Outcome custom = join(left, right, {{"join_type", "custom"}, {"condition", condition}});
  ASSERT_TRUE(custom.result.ok()) << custom.result.error();
  EXPECT_EQ(custom.out, (std::vector<std::string>{"p=10,min=3,id=a", "p=10,min=6,id=b", "p=5,min=3,id=a"}));
  EXPECT_EQ(custom.rejected, (std::vector<std::string>{"p=1"}));

  Outcome strict = join(left, right, {{"join_type", "custom"}, {"condition", condition}, {"duplicates", "error"}});
  ASSERT_FALSE(strict.result.ok());
  EXPECT_EQ(strict.result.error(), "Node j failed: join j: multiple matches for a left row (duplicates=error)");
}

TEST_F(JoinNode, ReportsAndAFullJoinWithoutLeftRows) {
  Outcome o = join(Json::array(), kRightRows, by_id({{"join_type", "full"}}));
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.out, (std::vector<std::string>{"id=1,v=p", "id=1,v=q", "id=2,v=r", "id=null,v=s", "id=4,v=t"}));
  bool logged = false;
  for (const auto& log : events_of_kind<monitor::NodeLog>()) {
    logged |= log.message == "[join] FULL: 5 input rows, 5 output, 0 dropped" && log.level == "info" && log.target == "panel";
  }
  EXPECT_TRUE(logged);
  auto stats = events_of_kind<monitor::NodeOutputStats>();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].counts, (std::map<std::string, std::uint64_t>{{"output", 5}, {"reject", 0}}));
}

TEST_F(JoinNode, OtherInputsFillTheMissingSidesByName) {
  sink().clear();
  auto r = run_session(lane("L",
                            {node("x", "test_rows", {{"rows", Json::array({{{"id", 1}, {"side", "b"}}})}}),
                             node("y", "test_rows", {{"rows", Json::array({{{"id", 1}, {"side", "a"}}})}}),
                             node("j", "join", Json::object(), Json{{"props", by_id(Json::object())}}),
                             node("c", "test_collector")},
                            {edge("x", "output", "j", "b"), edge("y", "output", "j", "a"), edge("j", "output", "c", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows_text(sink().rows_of("c")), (std::vector<std::string>{"id=1,side=a,r_id=1,r_side=b"}));
}

// The right side's producer fails: its flow ends, the join goes on with what it got, and the
// lane fails with the producer's message.
TEST_F(JoinNode, AFailingRightProducerEndsTheRightSide) {
  sink().clear();
  auto r = run_session(lane("L",
                            {node("left", "test_rows", {{"rows", Json::array({{{"n", 2}}, {{"n", 9}}})}}),
                             node("g", "test_generator", {{"rows", 3}, {"fail", "boom"}}),
                             node("j", "join", Json::object(), Json{{"props", {{"leftKey", "n"}, {"rightKey", "n"}}}}),
                             node("c", "test_collector")},
                            {edge("left", "output", "j", "input_left"), edge("g", "output", "j", "input_right"),
                             edge("j", "output", "c", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node g failed: boom");
  EXPECT_EQ(rows_text(sink().rows_of("c")), (std::vector<std::string>{"n=2,r_n=2"}));
}

TEST_F(JoinNode, AClosedDownstreamEndsTheJoinNormally) {
  Json left = Json::array();
  for (int i = 0; i < 3000; ++i) left.push_back({{"id", i % 3}});
  auto r = run_session(lane("L",
                            {node("left", "test_rows", {{"rows", left}}), node("right", "test_rows", {{"rows", kRightRows}}),
                             node("j", "join", Json::object(), Json{{"props", by_id(Json::object())}}),
                             node("gone", "no_such_kind")},
                            {edge("left", "output", "j", "input_left"), edge("right", "output", "j", "input_right"),
                             edge("j", "output", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("Node j"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace velmora::engine::test

namespace velmora::nodes::join {
namespace {

TEST(JoinKeys, PartsAndNullKeys) {
  using plan::Value;
  EXPECT_EQ(join_key_part(nullptr, true), std::string(kNullKeyPart));
  const Value null_value;
  EXPECT_EQ(join_key_part(&null_value, true).size(), 9u);
  const Value upper = Value::string("ÄB");
  EXPECT_EQ(join_key_part(&upper, false), "äb");
  EXPECT_EQ(join_key_part(&upper, true), "ÄB");
  struct Case {
    std::string key;
    bool null;
  };
  using namespace std::string_literals;
  for (const Case& c : {Case{"", false}, Case{"\0__null__"s, true}, Case{"\0"s, true}, Case{"a\0__null__"s, false},
                        Case{"\0__null__\0\0__null__"s, true}, Case{"__null__", true}, Case{"x", false}}) {
    EXPECT_EQ(is_null_join_key(c.key), c.null) << c.key.size();
  }
}

}  // namespace
}  // namespace velmora::nodes::join
