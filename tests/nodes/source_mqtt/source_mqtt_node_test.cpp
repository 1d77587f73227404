// The source_mqtt node in lane sessions against the test broker: retained and live messages of
// one window with their payload forms, the message limit, a quiet topic, TLS, and the failures
// that name the node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connectors/scripted_mqtt_peer.h"
#include "nodes/mqtt_node_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using plan::ValueKind;

// Each test runs source_mqtt as node "s" in a real lane session and then checks the collected
// rows, the node's log lines, and the returned stats or error. Most messages are published
// retained before the run, so the broker delivers them as soon as the node subscribes and no
// timing is involved; only the first test also publishes during the window. Topics that carry
// messages sit under tag_, and the filters use the same prefix. out() reads a sink shared by the
// runs of a test, so a test that counts rows again clears it first.
class SourceMqttNode : public MqttNodeTest {
 protected:
  // The broker stores a retained message and hands it to later subscribers, so this must come
  // before listen(). The message outlives its publisher, which is why the topic is recorded in
  // retained_.
  void retain(const std::string& topic, const std::string& payload, int qos = 1) {
    client_->publish(topic, payload, qos, true);
    retained_.push_back(topic);
  }
  // std::nullopt fills the place of the input rows, so the node runs without an input here.
  // with_output = false leaves its output unconnected.
  Result<SessionNodeStats> listen(Json props, Json resource_json, bool with_output = true) {
    return run_mqtt_node("source_mqtt", std::move(props), std::move(resource_json), std::nullopt, with_output);
  }
  // Returns the first match, or null when no row has the topic. The pointer refers into rows, so
  // the caller must keep that vector alive: pass a named variable, not out() directly.
  const plan::Row* row_of(const std::vector<plan::Row>& rows, const std::string& topic) {
    for (const plan::Row& r : rows)
      if (text_field(r, "topic") == topic) return &r;
    return nullptr;
  }
};

TEST_F(SourceMqttNode, CollectsRetainedAndLiveMessagesOfTheWindow) {
  retain(tag_ + "/obj", R"({"t":21.5,"unit":"C"})", 1);
  retain(tag_ + "/words", "plain words", 0);
  retain(tag_ + "/digits", "42", 1);
  // The literal is split because "\xffb" would be read as one hex escape. The byte 0xff can't
  // occur in UTF-8, so this payload is neither JSON nor valid text.
  retain(tag_ + "/bad", std::string("a\xff" "b"), 1);
  // Live messages keep coming while the node listens.
  std::atomic<bool> stop{false};
  // The thread uses its own client and sends about every 50 ms, so roughly 30 messages fall into
  // the 1500 ms window. The cap of 100 ends it after about 5 s even if stop is never set.
  std::thread live([&] {
    connectors::test::MqttTestClient publisher(peer_);
    for (int i = 0; !stop.load() && i < 100; ++i) {
      publisher.publish(tag_ + "/live", "{\"n\":" + std::to_string(i) + "}", i % 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto run = listen({{"topic", tag_ + "/#"}, {"subscribeTimeout", 1500}}, resource());
  stop = true;
  // The join comes before the ASSERT on purpose: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable would terminate the whole program.
  live.join();
  ASSERT_TRUE(run) << run.error();

  const std::vector<plan::Row> rows = out();
  // Four retained messages plus at least one live one.
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"topic", "payload", "qos", "retain", "received_at"}));
  const plan::Row* obj = row_of(rows, tag_ + "/obj");
  ASSERT_TRUE(obj);
  const plan::Value* payload = plan::get_row_field(*obj, "payload");
  ASSERT_EQ(payload->kind(), ValueKind::Json);
  EXPECT_EQ(payload->as_json(), Json::parse(R"({"t":21.5,"unit":"C"})"));
  // The broker sets the flag on stored messages sent because of a new subscription; messages
  // passed to an existing subscription arrive without it, as the live rows below show.
  EXPECT_TRUE(plan::get_row_field(*obj, "retain")->as_bool());
  EXPECT_EQ(int_field(*obj, "qos"), 1);
  EXPECT_THAT(text_field(*obj, "received_at"), ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?\+00:00)"));

  const plan::Row* words = row_of(rows, tag_ + "/words");
  ASSERT_TRUE(words);
  EXPECT_EQ(plan::get_row_field(*words, "payload")->as_string(), "plain words");
  // Delivery uses the lower of the publish and subscription QoS. This message was sent with 0 and
  // stays 0, while "obj" arrived with 1, so the default subscription asks for at least 1.
  EXPECT_EQ(int_field(*words, "qos"), 0);
  const plan::Row* digits = row_of(rows, tag_ + "/digits");
  ASSERT_TRUE(digits);
  // The digits alone are a complete JSON document, so the payload becomes the number 42, whereas
  // "plain words" does not parse and stays a String.
  ASSERT_EQ(plan::get_row_field(*digits, "payload")->kind(), ValueKind::Json);
  EXPECT_EQ(plan::get_row_field(*digits, "payload")->as_json(), Json(42));
  const plan::Row* bad = row_of(rows, tag_ + "/bad");
  ASSERT_TRUE(bad);
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8; the letters around it
  // survive.
  EXPECT_EQ(plan::get_row_field(*bad, "payload")->as_string(), "a\xEF\xBF\xBD" "b");

  std::size_t live_rows = 0;
  for (const plan::Row& r : rows) {
    if (text_field(r, "topic") != tag_ + "/live") continue;
    ++live_rows;
    EXPECT_FALSE(plan::get_row_field(r, "retain")->as_bool());
    EXPECT_EQ(plan::get_row_field(r, "payload")->kind(), ValueKind::Json);
  }
  EXPECT_GE(live_rows, 1u);
  EXPECT_EQ(run->at("s").rows_out, rows.size());
  const std::vector<std::string> info = logs("info");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], fmt::format("MQTT: {}:{} | topic {}/# | timeout 1500ms", peer_.host, peer_.port, tag_));
  EXPECT_EQ(info[1], fmt::format("MQTT: received {} messages", rows.size()));

  // As text, every payload stays a String.
  sink().clear();
  ASSERT_TRUE(listen({{"topic", tag_ + "/digits"}, {"subscribeTimeout", 300}, {"payloadFormat", "text"}, {"qos", 0}},
                     resource()));
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(plan::get_row_field(out()[0], "payload")->as_string(), "42");
  // Published with QoS 1, but the subscription asked for 0, so the message is delivered with 0.
  EXPECT_EQ(int_field(out()[0], "qos"), 0);
}

TEST_F(SourceMqttNode, StopsAtTheMessageLimit) {
  for (int i = 0; i < 10; ++i) retain(tag_ + "/m" + std::to_string(i), std::to_string(i));
  // Ten messages are waiting and three are allowed. The 60 s window makes a limit that does not
  // work show up as a very long run as well as a wrong count.
  auto run = listen({{"topic", tag_ + "/+"}, {"subscribeTimeout", 60000}, {"maxQueue", 3}}, resource());
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(out().size(), 3u);
  for (const plan::Row& r : out()) EXPECT_TRUE(plan::get_row_field(r, "retain")->as_bool());
}

TEST_F(SourceMqttNode, StopsAtTheBytesHeld) {
  // Any two of these hold more than the 64 MiB kept at once; the third is not taken.
  for (int i = 0; i < 3; ++i) retain(tag_ + "/big" + std::to_string(i), std::string(33u << 20, static_cast<char>('a' + i)));
  // One message is 33 MiB and fits; the second brings the total to 66 MiB, past 64. The count is
  // then 2, still below maxQueue 3, so the byte limit is what ends the listening.
  auto run = listen({{"topic", tag_ + "/+"}, {"subscribeTimeout", 60000}, {"maxQueue", 3}}, resource());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(out().size(), 2u);
  EXPECT_THAT(logs("warn"),
              ::testing::ElementsAre("MQTT: listening stopped at 2 messages: they hold 64 MiB, the most kept at once"));
}

TEST_F(SourceMqttNode, QuietTopicLimitZeroAndNoOutput) {
  auto quiet = listen({{"topic", tag_ + "/nothing"}, {"subscribeTimeout", 300}}, resource());
  ASSERT_TRUE(quiet) << quiet.error();
  // A window that passes without messages is a success with no rows, not a failure.
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(logs("info").back(), "MQTT: received 0 messages");

  // maxQueue 0 still connects: a wrong password shows it.
  Json wrong = resource();
  wrong["password"] = "wrong-password";
  auto zero = listen({{"topic", tag_ + "/x"}, {"maxQueue", 0}}, wrong);
  ASSERT_FALSE(zero);

  // Without an output nothing connects, so an unreachable broker does not matter.
  EXPECT_TRUE(listen({{"topic", tag_ + "/x"}}, unreachable_resource(), false));
}

TEST_F(SourceMqttNode, TlsWithTheCertificateChecked) {
  retain(tag_ + "/secure", "s");
  Json tls = resource();
  // With "host" removed, the address can come only from "broker", so this run also covers that
  // key.
  tls.erase("host");
  tls["broker"] = "localhost";
  tls["scheme"] = "mqtts";
  tls["port"] = peer_.tls_port;
  auto run = listen({{"topic", tag_ + "/secure"}, {"subscribeTimeout", 300}}, tls);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(out().size(), 1u);

  tls["broker"] = peer_.host;  // not a name the certificate holds
  auto refused = listen({{"topic", tag_ + "/secure"}, {"subscribeTimeout", 300}}, tls);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("source_mqtt s: MQTT connection failed: "));
}

TEST_F(SourceMqttNode, ConnectionLostWhileListeningDiscardsTheMessages) {
  retain(tag_ + "/kept", "k");
  // A client of the same id takes the node's place at the broker when it reconnects.
  connectors::test::MqttTestClient rival(peer_, client_id().c_str());
  // The 10 s window gives the rival time to reconnect. MQTT allows one connection per client id,
  // so the broker then drops the node's connection.
  auto run = listen({{"topic", tag_ + "/#"}, {"subscribeTimeout", 10000}}, resource());
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), StartsWith("Node s failed: source_mqtt s: MQTT connection error: "));
  // The filter matches the retained message, yet no row leaves the node: a lost connection yields
  // an error and not a partial result.
  EXPECT_TRUE(out().empty());
}

TEST_F(SourceMqttNode, FailuresNameTheNode) {
  Json wrong = resource();
  wrong["password"] = "wrong-password";
  Json down = unreachable_resource();
  Json scheme = resource();
  scheme["scheme"] = "ssl";
  // A broker that refuses every subscription (return code 0x80).
  connectors::test::ScriptedMqttPeer refusing([](unsigned char first, const std::string& body) {
    // The packet type is in the upper four bits of the first byte. SUBSCRIBE starts with 0x82, and
    // 0x82 >> 4 is 8; for other packets the callback returns an empty string.
    return first >> 4 == 8 ? connectors::test::ScriptedMqttPeer::suback(body, 0x80) : std::string();
  });
  const Json refused{{"host", "127.0.0.1"}, {"port", refusing.port()}, {"clientId", client_id()}};
  struct Case {
    Json props;
    Json resource;
    std::string message;
  };
  const Case cases[] = {
      {{{"topic", "a/#/b"}}, resource(), "source_mqtt s: MQTT subscribe failed: invalid topic filter 'a/#/b'"},
      {{{"topic", "t"}}, wrong, "source_mqtt s: MQTT connection failed: Connection Refused: not authorised"},
      {{{"topic", "t"}}, down, "source_mqtt s: MQTT connection failed: Connection refused"},
      {{{"topic", "t"}}, nullptr, "source_mqtt s: no MQTT resource configured (select a broker in the node panel)"},
      {{{"topic", "t"}}, "broker-name", "source_mqtt s: no MQTT resource configured (select a broker in the node panel)"},
      {{{"topic", "t"}}, scheme, "source_mqtt s: unknown MQTT scheme 'ssl' (use mqtt or mqtts)"},
      {{{"topic", "private/+"}, {"subscribeTimeout", 1000}}, refused,
       "source_mqtt s: MQTT subscribe failed: the broker refused the topic filter 'private/+'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = listen(c.props, c.resource);
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error(), StartsWith("Node s failed: " + c.message));
    // The session error puts "Node s failed: " before the node's message, while the event carries
    // the message alone. back() takes the newest event, the one of this case.
    auto failed = node_events<monitor::NodeFailed>("s");
    ASSERT_FALSE(failed.empty());
    EXPECT_THAT(failed.back().error, StartsWith(c.message));
    EXPECT_THAT(failed.back().error, Not(HasSubstr("wrong-password")));
  }
}

TEST_F(SourceMqttNode, MoreThanOneParameterRowIsRefused) {
  // Called directly because listen() cannot pass input rows. The array has two elements, which
  // gives the 2 in the message.
  auto run = run_mqtt_node("source_mqtt", {{"topic", "t"}}, resource(), Json::array({{{"x", 1}}, {{"x", 2}}}));
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), HasSubstr("2 rows arrived on the input"));
}

}  // namespace
}  // namespace velmora::engine::test
