// Rules of the engine that need no running lane: pool sizes, the listening node, the run
// failure text and the spawn line.
#include <gtest/gtest.h>

#include "engine/engine_run.h"
#include "engine/lane_session.h"
#include "engine/lane_task.h"
#include "engine_test_kit.h"

namespace velmora::engine {
namespace {

using json::Json;

// The expected sizes are two more than the number of nodes naming the resource: "three" is named
// by d, e and f, giving 3 + 2 = 5. A transaction member counts like any other node here, so b and
// c give "two" a size of 4.
TEST(PoolSizes, CountNodesAndTransactionMembers) {
  auto with_props = [](const char* id, Json props) {
    return test::node(id, "sink_db", Json::object(), Json{{"props", std::move(props)}});
  };
  std::vector<plan::NodePlan> nodes{
      with_props("a", {{"resourceId", "one"}}),
      with_props("b", {{"resourceId", "two"}}),
      with_props("c", {{"resourceId", "two"}, {"transactionId", "t"}}),
      with_props("d", {{"resourceId", "three"}}),
      with_props("e", {{"resourceId", "three"}}),
      with_props("f", {{"resourceId", "three"}, {"transactionId", "t"}}),
      with_props("g", {{"resourceId", ""}}),
      with_props("h", {{"resourceId", 5}}),
  };
  auto sizes = compute_pool_sizes(nodes);
  // The empty resourceId of g and the numeric one of h add no entry, which leaves three.
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes["one"], 3u);
  EXPECT_EQ(sizes["two"], 4u);
  EXPECT_EQ(sizes["three"], 5u);
}

// A matching dir_watcher wins over an ftp source listed before it, and the first of two matching
// watchers is taken. Mode texts must match exactly: a capital letter or a leading space rules the
// node out. An outputMode of "list_files" also rules an ftp source out, while a non-string one is
// ignored.
TEST(ListeningNode, ExactTextsAndPrecedence) {
  auto dir = [](const char* id, const char* mode, const char* submode) {
    return test::node(id, "dir_watcher", Json::object(), Json{{"props", {{"mode", mode}, {"submode", submode}}}});
  };
  auto ftp = [](const char* id, Json props) {
    return test::node(id, "source_ftp", Json::object(), Json{{"props", std::move(props)}});
  };
  auto found = [](std::vector<plan::NodePlan> nodes) -> std::string {
    auto l = find_listening_node(nodes);
    return l ? nodes[l->index].node_id : "";
  };
  EXPECT_EQ(found({ftp("f", {{"fetchMode", "continuous"}}), dir("d1", "watch", "continuo"), dir("d2", "watch", "continuo")}), "d1");
  EXPECT_EQ(found({dir("d", "watch", "Continuo")}), "");
  EXPECT_EQ(found({ftp("f", {{"fetchMode", " continuous"}})}), "");
  EXPECT_EQ(found({ftp("f", {{"fetchMode", "continuous"}, {"outputMode", "list_files"}})}), "");
  EXPECT_EQ(found({ftp("f", {{"fetchMode", "continuous"}, {"outputMode", 3}})}), "f");
}

// A single error stays as it is; the count and the separators appear once there are two.
TEST(RunFailure, OneErrorOrTheJoinedList) {
  EXPECT_EQ(compose_run_failure({"A"}), "A");
  EXPECT_EQ(compose_run_failure({"A", "B"}), "2 lanes failed — A  |  B");
}

// A quote inside a port name is escaped, and an empty port list still prints its brackets.
TEST(SpawnLine, PortNamesAreJsonQuoted) {
  EXPECT_EQ(format_spawn_line("n1", "log", {"in\"put"}, {}),
            "[executor] spawn node=n1 type=log inputs=[\"in\\\"put\"] outputs=[]");
  EXPECT_EQ(format_spawn_line("n", "t", {"a", "b"}, {"c"}),
            "[executor] spawn node=n type=t inputs=[\"a\", \"b\"] outputs=[\"c\"]");
}

}  // namespace
}  // namespace velmora::engine
