#pragma once
// Lane sessions with a Kafka node against the test REST proxy peer (scripts/kafka-rest-test-
// server.py), emptied before each test; its /_test/ routes show what it holds and steer it.
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/engine_fixture.h"

namespace velmora::engine::test {

// The node's NodeFailed events: some, and every one with this text.
inline auto ElementsPublished(const std::string& text) {
  return ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(::testing::Eq(text)));
}

class KafkaNodeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const char* url = std::getenv("VELMORA_KAFKA_REST_URL");
    if (url == nullptr || *url == '\0')
      GTEST_FAIL() << "the Kafka REST proxy peer is not running: source scripts/test-services.sh start";
    proxy_url_ = url;
    suffix_ = "-" + run_id_ + "-" + std::to_string(::getpid());
    ASSERT_TRUE(peer_state().is_object()) << "the Kafka REST proxy peer does not answer";
  }

  // Test runs of several processes share the peer: every topic and group a test uses carries
  // the test's name and the process id.
  std::string named(const std::string& base) const { return base + suffix_; }

  int peer_post(const std::string& path, const json::Json& body) {
    httplib::Client client(proxy_url_);
    auto res = client.Post(path, json::to_compact(body), "application/json");
    return res ? res->status : -1;
  }
  // Topics (record counts), live instances and the produce requests seen.
  json::Json peer_state() {
    httplib::Client client(proxy_url_);
    auto res = client.Get("/_test/state");
    if (!res || res->status != 200) return nullptr;
    auto doc = json::parse(res->body);
    return doc ? *doc : json::Json(nullptr);
  }
  // The records the topic holds.
  int peer_records(const std::string& topic) {
    json::Json state = peer_state();
    return state.is_object() ? state["topics"].value(topic, 0) : -1;
  }
  // The produce requests to the topic: their content types and record counts.
  std::vector<std::pair<std::string, int>> peer_produced(const std::string& topic) {
    std::vector<std::pair<std::string, int>> seen;
    json::Json state = peer_state();
    if (state.is_object())
      for (const json::Json& r : state["produce_requests"])
        if (r["topic"] == topic) seen.emplace_back(r["content_type"].get<std::string>(), r["count"].get<int>());
    return seen;
  }
  // The live consumer instances of this test's groups.
  std::vector<std::string> peer_instances() {
    std::vector<std::string> names;
    json::Json state = peer_state();
    if (state.is_object())
      for (const json::Json& i : state["instances"]) {
        const std::string group = i["group"].get<std::string>();
        if (group.size() >= suffix_.size() &&
            group.compare(group.size() - suffix_.size(), suffix_.size(), suffix_) == 0)
          names.push_back(i["name"].get<std::string>());
      }
    return names;
  }
  // The node "k" of the given kind with its props, optional rows into it and a collector "c"
  // after it.
  Result<SessionNodeStats> run_kafka(const char* kind, json::Json props, json::Json rows = nullptr,
                                     json::Json config = json::Json::object()) {
    std::vector<plan::NodePlan> nodes{node("k", kind, std::move(config), json::Json{{"props", std::move(props)}}),
                                      node("c", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("k", "output", "c", "input")};
    if (!rows.is_null()) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src", "output", "k", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("k"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }
  // NodeFailed texts of the node: the node's own and the lane's, all alike.
  std::vector<std::string> failures() {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeFailed>("k")) found.push_back(e.error);
    return found;
  }
  std::vector<plan::Row> out() { return sink().rows_of("c"); }

  // A loopback port nobody listens on.
  static std::string closed_proxy_url() { return "http://127.0.0.1:9"; }

  std::string proxy_url_;
  std::string suffix_;
};

}  // namespace velmora::engine::test
