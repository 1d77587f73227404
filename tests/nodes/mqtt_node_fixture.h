#pragma once
// The MQTT node tests: the test broker, a client of the tests' own on it, a topic prefix of the
// test, and one lane around node "s" (rows in from "src" when given, out to collector "c").
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/mqtt_peer.h"
#include "engine/engine_fixture.h"
#include "support/loopback_peers.h"
#include "support/scoped_env.h"

namespace velmora::engine::test {

class MqttNodeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = connectors::test::mqtt_peer_from_env();
    if (!found) GTEST_FAIL() << "the MQTT test peer is not running: source scripts/test-services.sh start";
    peer_ = *found;
    ca_env_ = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", peer_.ca_file);
    tag_ = connectors::test::mqtt_test_tag();
    client_ = std::make_unique<connectors::test::MqttTestClient>(peer_);
  }
  void TearDown() override {
    // Retained messages of this test are cleared for the next runs on the same broker.
    if (client_)
      for (const std::string& t : retained_) client_->publish(t, "", 1, true);
  }
  json::Json resource() const {
    // A client id of the test's own: tests that run at once must not take each other's place.
    return json::Json{{"host", peer_.host},         {"port", peer_.port},
                      {"username", peer_.user},     {"password", peer_.password},
                      {"clientId", client_id()}};
  }
  std::string client_id() const { return "velmora-" + tag_.substr(tag_.find('/') + 1); }
  json::Json unreachable_resource() const {
    json::Json r = resource();
    r["port"] = velmora::test::closed_loopback_port();
    return r;
  }
  Result<SessionNodeStats> run_mqtt_node(const std::string& kind, json::Json props, json::Json resource_json,
                                         std::optional<json::Json> rows, bool with_output = true) {
    json::Json spec{{"props", std::move(props)}};
    if (!resource_json.is_null()) spec["resource"] = std::move(resource_json);
    std::vector<plan::NodePlan> nodes{node("s", kind, json::Json::object(), std::move(spec))};
    std::vector<plan::EdgePlan> edges;
    if (rows) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(*rows)}}));
      edges.push_back(edge("src", "output", "s", "input"));
    }
    if (with_output) {
      nodes.push_back(node("c", "test_collector"));
      edges.push_back(edge("s", "output", "c", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<plan::Row> out() { return sink().rows_of("c"); }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("s"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }

  connectors::test::MqttPeer peer_;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env_;
  std::string tag_;
  std::unique_ptr<connectors::test::MqttTestClient> client_;
  std::vector<std::string> retained_;
};

}  // namespace velmora::engine::test
