// The webhook_responder node in lane sessions, asked over loopback HTTP from a client thread:
// headers from rows in mode "flow" (passed on unchanged), from the lane variables in mode
// "monitor", row values that would inject headers, and the endpoint going down at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "engine/engine_fixture.h"
#include "nodes/webhook_responder/webhook_responder_node.h"
#include "support/loopback_http.h"
#include "support/loopback_peers.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::ElementsAre;
using nodes::webhook_responder::build_responder_headers;

class WebhookResponderNode : public EngineTest {
 protected:
  // The node id is fixed as "w", so the edges and event lookups in these tests use that name.
  plan::NodePlan responder(Json props) { return node("w", "webhook_responder", Json::object(), Json{{"props", std::move(props)}}); }
};

TEST_F(WebhookResponderNode, FlowModeHeadersFollowTheLatestRow) {
  const int port = velmora::test::closed_loopback_port();
  // Written by the client thread and read after the join, so it needs no lock.
  std::optional<httplib::Response> seen;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port);
    // The last row's headers are in place once the rows have passed the node.
    EXPECT_TRUE(velmora::test::eventually([&] {
      if (sink().rows_of("c").size() < 3) return false;
      // The query string does not keep the request from matching the path /status.
      auto res = c.Get("/status?x=1");
      if (!res) return false;
      seen = *res;
      // Polling goes on until the third row's value shows, so an answer still built from an
      // earlier row is no failure.
      return seen->get_header_value("X-Status") == "done";
    }));
    token_.cancel();
  });
  // The middle row would inject a header. It must neither stop the node nor keep the third row
  // from setting the headers, and it still counts among the rows passed on.
  Json rows = Json::array({{{"status", "started"}, {"n", 1}},
                           {{"status", "ok\r\nSet-Cookie: stolen=1"}, {"n", 2}},
                           {{"status", "done"}, {"n", 3}}});
  auto r = run_session(lane("L",
                            {node("src", "test_rows", {{"rows", rows}}),
                             responder({{"port", port},
                                        {"headerTemplate", R"({"X-Status":"$status","X-Count":"$n items","X-Five":5})"}}),
                             node("c", "test_collector")},
                            {edge("src", "output", "w", "input"), edge("w", "output", "c", "input")}));
  client.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(seen->get_header_value("X-Count"), "3 items");
  EXPECT_EQ(seen->get_header_value("X-Five"), "5");
  // The body repeats the headers as a JSON object sorted by name, with all values as text: the
  // number 5 becomes "5", and "$n items" becomes "3 items" from the last row.
  EXPECT_EQ(seen->body, R"({"X-Count":"3 items","X-Five":"5","X-Status":"done"})");
  EXPECT_EQ(sink().rows_of("c").size(), 3u);
  auto done = node_events<monitor::NodeCompleted>("w");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stats.rows_in, 3u);
  EXPECT_EQ(done[0].stats.rows_out, 3u);
  // The endpoint went down with the node.
  EXPECT_EQ(velmora::test::raw_exchange(port, "GET /status HTTP/1.1\r\n\r\n"), "<no connection>");
}

TEST_F(WebhookResponderNode, InjectedHeaderValuesNeverReachTheCaller) {
  const int port = velmora::test::closed_loopback_port();
  // The raw answer is kept because a client library would already have split an injected line into
  // a header of its own.
  std::string answer;
  std::thread client([&] {
    EXPECT_TRUE(velmora::test::eventually([&] {
      if (sink().rows_of("c").size() < 1) return false;
      answer = velmora::test::raw_exchange(port, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
      return answer.starts_with("HTTP/1.1 200");
    }));
    token_.cancel();
  });
  // This is the only row, so no later one can replace its headers before the answer is read.
  Json rows = Json::array({{{"status", "ok\r\nSet-Cookie: stolen=1"}}});
  auto r = run_session(lane("L",
                            {node("src", "test_rows", {{"rows", rows}}),
                             responder({{"port", port}, {"headerTemplate", R"({"X-Status":"$status","X-Fine":"yes"})"}}),
                             node("c", "test_collector")},
                            {edge("src", "output", "w", "input"), edge("w", "output", "c", "input")}));
  client.join();
  ASSERT_TRUE(r) << r.error();
  // The harmless header of the same template still goes out, so a bad value costs only its own
  // header.
  EXPECT_THAT(answer, ::testing::HasSubstr("X-Fine: yes\r\n"));
  EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
  // The whole header is dropped; its value is not cut at the line break and sent in part.
  EXPECT_EQ(answer.find("X-Status"), std::string::npos);
}

TEST_F(WebhookResponderNode, MonitorModeUsesLaneVariablesUntilTheWindowEnds) {
  const int port = velmora::test::closed_loopback_port();
  // Each stays empty if its request gets no answer, so the check after the join fails cleanly
  // instead of reading a response that never came.
  std::optional<httplib::Response> got, head, post;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port);
    EXPECT_TRUE(velmora::test::eventually([&] {
      auto res = c.Get("/status");
      if (!res) return false;
      got = *res;
      return got->get_header_value("X-Run") == "2024-05-01";
    }));
    // Both calls have to fit into what is left of the 2-second window, which starts with the node
    // and not with the first answer.
    if (auto res = c.Head("/status")) head = *res;
    if (auto res = c.Post("/status", "", "text/plain")) post = *res;
  });
  // There is no input and no cancel: listenSec ends the run. With exposeBody off the GET is still
  // a 200, but with an empty body.
  plan::LanePlan l = lane("L", {responder({{"port", port}, {"mode", "monitor"}, {"listenSec", 2}, {"exposeBody", false},
                                           {"headerTemplate", R"({"X-Run":"$run_date","X-Data-Ready":true})"}})});
  // The variable has to be in the plan before it is moved into the session.
  l.variables["run_date"] = plan::Value::string("2024-05-01");
  auto r = run_session(std::move(l));
  client.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(got && head && post);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("X-Data-Ready"), "true");
  EXPECT_EQ(got->body, "");
  // HEAD is answered 204 where GET gives 200, and POST, which is not enabled here, gets 404.
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ(post->status, 404);
  auto done = node_events<monitor::NodeCompleted>("w");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_GE(done[0].stats.elapsed_ms, 2000u);
  std::vector<std::string> ok;
  for (auto& e : node_events<monitor::NodeLog>("w"))
    if (e.level == "ok") ok.push_back(e.message);
  EXPECT_THAT(ok, ElementsAre("Webhook Responder [monitor]: finished — 0 rows"));
}

TEST_F(WebhookResponderNode, ListensOnEveryInterfaceUnlessBoundToOne) {
  struct Case {
    std::string bind_address;  // empty: the default
    std::string bound;
    bool reached_on_other_loopback;
  } cases[] = {
      {"", "0.0.0.0", true},
      {"127.0.0.1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    // Both cases use the node id "w", so the mark keeps the log lines of the first out of the
    // second. The new token is needed because the first case cancelled the old one.
    mark_ = bus_mark();
    token_ = new_token();
    const int port = velmora::test::closed_loopback_port();
    Json props{{"port", port}};
    if (!c.bind_address.empty()) props["bindAddress"] = c.bind_address;
    std::thread client([&] {
      EXPECT_TRUE(velmora::test::eventually(
          [&] { return velmora::test::raw_exchange(port, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n") != "<no connection>"; }));
      // Another address of this machine than the one every listener answers on.
      httplib::Client other("127.0.0.2", port);
      auto res = other.Get("/status");
      EXPECT_EQ(static_cast<bool>(res), c.reached_on_other_loopback);
      token_.cancel();
    });
    // With neither edges nor a mode set, the responder serves until the client thread cancels.
    auto r = run_session(lane("L", {responder(props)}));
    client.join();
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> info;
    for (auto& e : node_events<monitor::NodeLog>("w"))
      if (e.level == "info") info.push_back(e.message);
    EXPECT_THAT(info, ::testing::Contains(fmt::format("Webhook Responder: active on port {}/status — try: http://{}:{}/status",
                                                    port, c.bound, port)));
  }
}

TEST(ResponderHeaders, TemplatesAndReferences) {
  const std::map<std::string, std::string> vars{{"status", "done"}, {"x", "X"}, {"n_1", "7"}};
  using M = std::map<std::string, std::string>;
  // "$5" is read as a reference to an unknown name and vanishes, leaving "cost ". A dollar sign
  // with no name after it stays, so "50$" is unchanged and "$$x" gives "$X". A name ends at the
  // first character that cannot belong to it, so "$missing!" leaves "!" and "$n_1$n_1" gives "77".
  EXPECT_EQ(build_responder_headers(R"({"A":"$status","B":"cost $5","C":"50$","D":"$$x","E":"$missing!","F":"$n_1$n_1"})", vars),
            (M{{"A", "done"}, {"B", "cost "}, {"C", "50$"}, {"D", "$X"}, {"E", "!"}, {"F", "77"}}));
  // Values that are not text are written as their JSON form, null and nested objects included.
  EXPECT_EQ(build_responder_headers(R"({"N":5,"T":true,"Z":null,"O":{"a":1}})", {}),
            (M{{"N", "5"}, {"T", "true"}, {"Z", "null"}, {"O", R"({"a":1})"}}));
  EXPECT_TRUE(build_responder_headers("not json", vars).empty());
  // Valid JSON that is not an object gives no headers either, just like text that cannot be
  // parsed.
  EXPECT_TRUE(build_responder_headers(R"(["X-A"])", vars).empty());
  // The list is split at commas, trimmed and put in capitals, and empty entries are dropped, so a
  // list of nothing but commas and blanks comes out empty.
  EXPECT_THAT(nodes::webhook_responder::parse_responder_methods(" get, head ,,"), ElementsAre("GET", "HEAD"));
  EXPECT_TRUE(nodes::webhook_responder::parse_responder_methods(" , ,").empty());
}

}  // namespace
}  // namespace velmora::engine::test
