// The sink_mqtt node in lane sessions against the test broker, watched by a subscriber of the
// test's own: topics from rows, payload forms, QoS and retain, the error budget of five rows,
// and the summary row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/secrets.h"
#include "connectors/scripted_mqtt_peer.h"
#include "nodes/mqtt_node_fixture.h"
#include "nodes/sink_mqtt/sink_mqtt_node.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Fields go into the row in the order of the list, so a test can build a row whose insertion order
// differs from its name order.
plan::Row row_of_fields(std::initializer_list<std::pair<std::string, plan::Value>> fields) {
  plan::Row row = plan::new_empty_row();
  for (const auto& [name, value] : fields) plan::put_row_field(row, name, value);
  return row;
}

// Calls the payload function directly, so these checks need neither a broker nor a lane session.
TEST(SinkMqttPayload, Forms) {
  // Inserted as b, a, Z, yet expected as Z, a, b: the JSON keys come out in byte order ('Z' is
  // 0x5A, 'a' is 0x61), whatever the insertion order.
  const plan::Row row = row_of_fields({{"b", plan::Value::string("second")},
                                       {"a", plan::Value::integer(1)},
                                       {"Z", plan::Value::floating(0.5)}});
  const std::string json_text = R"({"Z":0.5,"a":1,"b":"second"})";
  EXPECT_EQ(nodes::sink_mqtt::mqtt_payload(row, "json"), json_text);
  EXPECT_EQ(nodes::sink_mqtt::mqtt_payload(row, "JSON"), json_text);
  // The bytes form is the base64 of the whole JSON text, not of a single field.
  EXPECT_EQ(nodes::sink_mqtt::mqtt_payload(row, "bytes"), base64::encode(json_text));
  // The name first in byte order: upper case comes before lower case.
  EXPECT_EQ(nodes::sink_mqtt::mqtt_payload(row, "text"), "0.5");
  // "alpha" is inserted second but sorts first. Its null gives an empty payload; the function does
  // not move on to "zeta" for a value that has text.
  const plan::Row two = row_of_fields({{"zeta", plan::Value::string("z")}, {"alpha", plan::Value::null()}});
  EXPECT_EQ(nodes::sink_mqtt::mqtt_payload(two, "text"), "");
  // Without fields there is no first value to take, so the text form falls back to the empty JSON
  // object.
  EXPECT_EQ(nodes::sink_mqtt::mqtt_payload(plan::new_empty_row(), "text"), "{}");
}

class SinkMqttNode : public MqttNodeTest {
 protected:
  void SetUp() override {
    MqttNodeTest::SetUp();
    // A broker delivers at the lower of the publish QoS and the subscription QoS, so subscribing
    // at 2 lets the tests see the QoS the node really used. The subscription must stand before the
    // node runs, or messages that are not retained would be missed.
    if (client_) client_->subscribe(tag_ + "/#", 2);
  }
  // A failed row does not make this result an error until the error budget is exceeded, so callers
  // also check _mqtt_errors in the summary row.
  Result<SessionNodeStats> publish(Json rows, Json props, Json resource_json, bool with_output = true) {
    return run_mqtt_node("sink_mqtt", std::move(props), std::move(resource_json), std::move(rows), with_output);
  }
};

TEST_F(SinkMqttNode, TopicsPayloadsAndSummary) {
  const std::string fixed = tag_ + "/fixed";
  // Only the first row has the field named by topicField; the second has to fall back to the fixed
  // topic.
  Json rows = Json::array({{{"b", 2}, {"a", "x"}, {"dest", tag_ + "/from-row"}}, {{"b", 3}, {"a", "y"}}});
  auto run = publish(rows, {{"topic", fixed}, {"topicField", "dest"}, {"qos", 2}}, resource());
  ASSERT_TRUE(run) << run.error();
  auto seen = client_->wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].topic, tag_ + "/from-row");
  // The field that chose the topic stays in the payload.
  EXPECT_EQ(seen[0].payload, R"({"a":"x","b":2,"dest":")" + tag_ + R"(/from-row"})");
  EXPECT_EQ(seen[0].qos, 2);
  EXPECT_FALSE(seen[0].retain);
  EXPECT_EQ(seen[1].topic, fixed);
  EXPECT_EQ(seen[1].payload, R"({"a":"y","b":3})");

  const auto summary = out();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].names(), (std::vector<std::string>{"_mqtt_published", "_mqtt_errors", "topic", "completed_at"}));
  EXPECT_EQ(int_field(summary[0], "_mqtt_published"), 2);
  EXPECT_EQ(int_field(summary[0], "_mqtt_errors"), 0);
  // The summary names the configured topic, even though the first row went elsewhere.
  EXPECT_EQ(text_field(summary[0], "topic"), fixed);
  const plan::Value* at = plan::get_row_field(summary[0], "completed_at");
  EXPECT_EQ(at->kind(), plan::ValueKind::DateTime);
  // The time must carry a numeric offset such as +00:00; a trailing Z would not match. Fractions
  // of a second are optional.
  EXPECT_THAT(plan::value_to_text(*at), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?[+-][0-9]{2}:[0-9]{2})"));
  const monitor::NodeStats stats = run->at("s");
  EXPECT_EQ(stats.rows_in, 2u);
  // rows_out counts the published messages, not the single summary row handed on.
  EXPECT_EQ(stats.rows_out, 2u);
  EXPECT_EQ(stats.rows_rejected, 0u);
  EXPECT_EQ(logs("info").back(), "MQTT: 2 messages published, 0 errors");
}

TEST_F(SinkMqttNode, QosZeroTextBytesAndRetain) {
  struct Case {
    Json props;
    std::string payload;
    int qos;
    bool retain;
  };
  const std::string json_text = R"({"a":"first","b":"second"})";
  // Values outside the known ones fall back: QoS 7 arrives as 1, the same as when no QoS is given,
  // and the serialization "yaml" gives JSON. The string "yes" turns retain on.
  const Case cases[] = {
      {{{"serialization", "text"}, {"qos", 0}}, "first", 0, false},
      {{{"serialization", "bytes"}, {"qos", 7}}, base64::encode(json_text), 1, false},
      {{{"serialization", "yaml"}, {"retain", "yes"}}, json_text, 1, true},
  };
  // Serves as topic suffix and as message count: the first case publishes to c0, after which n is
  // 1 and one message is awaited. The subscriber's list grows over the cases, so the newest
  // message is at the back.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Json props = c.props;
    props["topic"] = tag_ + "/c" + std::to_string(n++);
    // A retained message outlives the run on the broker, so its topic is noted before the publish,
    // while no assertion can yet have ended the test.
    if (c.retain) retained_.push_back(props["topic"]);
    ASSERT_TRUE(publish(Json::array({{{"b", "second"}, {"a", "first"}}}), props, resource()));
    auto seen = client_->wait_for(n);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(seen.back().topic, props["topic"].get<std::string>());
    EXPECT_EQ(seen.back().payload, c.payload);
    EXPECT_EQ(seen.back().qos, c.qos);
  }
  // The retained message is kept for a subscriber that comes later.
  connectors::test::MqttTestClient late(peer_);
  // c2 is the topic of the third case, the only one with retain set.
  late.subscribe(tag_ + "/c2");
  auto kept = late.wait_for(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].retain);
}

TEST_F(SinkMqttNode, FailedRowsAreCountedAndTheSixthFailsTheNode) {
  // A wildcard topic from a row fails that row only.
  Json rows = Json::array({{{"to", tag_ + "/ok"}}, {{"to", "x/#"}}, {{"to", tag_ + "/ok2"}}});
  // The refused row does not fall back to the configured topic: it counts as one error, and only
  // the other two are published.
  auto run = publish(rows, {{"topicField", "to"}, {"topic", tag_ + "/d"}}, resource());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(client_->wait_for(2).size(), 2u);
  const auto summary = out();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(int_field(summary[0], "_mqtt_published"), 2);
  EXPECT_EQ(int_field(summary[0], "_mqtt_errors"), 1);
  EXPECT_EQ(run->at("s").rows_rejected, 1u);
  ASSERT_EQ(logs("error").size(), 1u);
  EXPECT_EQ(logs("error")[0], "MQTT: publish to 'x/#' failed — MQTT publish failed: topic 'x/#' holds a wildcard ('+' or '#')");

  Json down = unreachable_resource();
  Json five = Json::array();
  // Five failures use up the budget exactly, so this run still succeeds and writes its summary.
  for (int i = 0; i < 5; ++i) five.push_back({{"n", i}});
  // Clearing the sink and moving the mark keep the rows and log lines of the previous run out of
  // the counts below.
  sink().clear();
  mark_ = bus_mark();
  auto tolerated = publish(five, {{"topic", tag_ + "/e"}}, down);
  ASSERT_TRUE(tolerated) << tolerated.error();
  EXPECT_EQ(int_field(out().at(0), "_mqtt_errors"), 5);
  EXPECT_EQ(logs("error").size(), 5u);
  EXPECT_EQ(logs("error")[0], "MQTT: publish to '" + tag_ + "/e' failed — MQTT connection failed: Connection refused");

  // Despite its name this holds seven rows. The node gives up at the sixth error, so six log lines
  // show that the seventh row was never tried.
  Json six = five;
  six.push_back({{"n", 5}});
  six.push_back({{"n", 6}});
  sink().clear();
  mark_ = bus_mark();
  auto failed = publish(six, {{"topic", tag_ + "/e"}}, down);
  ASSERT_FALSE(failed);
  // The engine puts "Node s failed: " before the node's own text; the NodeFailed event below
  // carries that text without the prefix.
  EXPECT_EQ(failed.error(), "Node s failed: sink_mqtt s: too many publish errors (6)");
  EXPECT_EQ(logs("error").size(), 6u);
  EXPECT_TRUE(out().empty());
  ASSERT_FALSE(node_events<monitor::NodeFailed>("s").empty());
  EXPECT_EQ(node_events<monitor::NodeFailed>("s").front().error, "sink_mqtt s: too many publish errors (6)");
}

TEST_F(SinkMqttNode, OnlyTheBrokersAcknowledgementCountsAsPublished) {
  // A peer that takes every PUBLISH and acknowledges none; at QoS 2 it goes as far as PUBREC.
  connectors::test::ScriptedMqttPeer peer([](unsigned char first, const std::string& body) {
    // The high four bits of the first byte are the packet type (3 is PUBLISH), bits 1 and 2 the
    // QoS: 0x34 gives 3 and 2. Other packets get an empty answer, so a QoS 1 PUBLISH sees no
    // PUBACK and the PUBREL (type 6) no PUBCOMP.
    if (first >> 4 != 3 || ((first >> 1) & 3) != 2) return std::string();
    // The body starts with the topic length in two bytes, high byte first, then the topic, then
    // the packet id. For topic "t" the length is 1, so the id starts at index 3. The casts stop a
    // byte of 0x80 or more from turning negative where char is signed.
    const std::size_t id_at = 2 + ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]));
    // PUBREC (0x50) with two bytes to follow, which repeat the packet id so that the client can
    // match the answer to its message.
    return std::string{'\x50', '\x02', body[id_at], body[id_at + 1]};
  });
  const Json silent{{"host", "127.0.0.1"}, {"port", peer.port()}, {"clientId", client_id()}};
  // QoS 0 has no acknowledgement in the protocol, so there the message counts as published without
  // any answer.
  struct Case {
    int qos;
    std::string error;  // empty: published
  } cases[] = {
      {0, ""},
      {1, "MQTT ack failed: no PUBACK within 5 s"},
      {2, "MQTT ack failed: no PUBCOMP within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qos);
    sink().clear();
    mark_ = bus_mark();
    auto run = publish(Json::array({{{"n", 1}}}), {{"topic", "t"}, {"qos", c.qos}}, silent);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(int_field(out().at(0), "_mqtt_published"), c.error.empty() ? 1 : 0);
    EXPECT_EQ(int_field(out().at(0), "_mqtt_errors"), c.error.empty() ? 0 : 1);
    if (c.error.empty()) {
      EXPECT_TRUE(logs("error").empty());
    } else {
      EXPECT_THAT(logs("error"), ::testing::ElementsAre("MQTT: publish to 't' failed — " + c.error));
    }
  }
}

TEST_F(SinkMqttNode, WrongPasswordFailsRowsAndIsMasked) {
  Json wrong = resource();
  wrong["password"] = "wrong-password-1";
  auto run = publish(Json::array({{{"n", 1}}}), {{"topic", tag_ + "/w"}}, wrong);
  // A refused login is charged to the row like any other publish error; one is within the budget,
  // so the run succeeds.
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(logs("error").size(), 1u);
  EXPECT_THAT(logs("error")[0], HasSubstr("MQTT connection failed: Connection Refused: not authorised"));
  EXPECT_EQ(int_field(out().at(0), "_mqtt_errors"), 1);
  // The password is masked even in a text that the node never wrote.
  EXPECT_EQ(secrets::mask_secrets("pw wrong-password-1"), "pw ***");
  for (const char* level : {"info", "error"})
    for (const std::string& line : logs(level)) EXPECT_THAT(line, Not(HasSubstr("wrong-password-1")));
}

TEST_F(SinkMqttNode, EmptyInputConnectsNowhere) {
  // With an unreachable broker, an attempt to connect would show up as an error, so zero errors
  // mean that none was made. The summary row is written all the same.
  Json down = unreachable_resource();
  auto run = publish(Json::array(), {{"topic", tag_ + "/none"}}, down);
  ASSERT_TRUE(run) << run.error();
  const auto summary = out();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(int_field(summary[0], "_mqtt_published"), 0);
  EXPECT_EQ(int_field(summary[0], "_mqtt_errors"), 0);
  EXPECT_TRUE(logs("error").empty());
}

TEST_F(SinkMqttNode, RefusedBeforeAnyRow) {
  auto no_resource = publish(Json::array({{{"n", 1}}}), {{"topic", "t"}}, nullptr);
  ASSERT_FALSE(no_resource);
  EXPECT_EQ(no_resource.error(),
            "Node s failed: sink_mqtt s: no MQTT resource configured (select a broker in the node panel)");
  // nullopt leaves the input unconnected, which is refused; the empty array of the test before is
  // a connected input without rows, which is accepted.
  auto no_input = run_mqtt_node("sink_mqtt", {{"topic", "t"}}, resource(), std::nullopt);
  ASSERT_FALSE(no_input);
  EXPECT_THAT(no_input.error(), HasSubstr("sink_mqtt s requires a connected input"));
}

}  // namespace
}  // namespace velmora::engine::test
