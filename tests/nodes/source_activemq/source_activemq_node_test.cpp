// The source_activemq node in lane sessions: messages taken from a queue up to a count and
// from a topic within the window on the test broker, every message acknowledged only once
// handed on (none lost, none twice, also when the run is terminated), a wrong password refused
// with the broker's text, and (with a scripted peer) the SUBSCRIBE it writes, acknowledgements,
// payload forms, and a broker that fails or closes in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "connectors/scripted_stomp_peer.h"
#include "connectors/stomp_test_broker.h"
#include "engine/engine_fixture.h"
#include "nodes/kind_lane.h"

namespace velmora::engine::test {
namespace {

using connectors::test::ScriptedStompPeer;
using connectors::test::stomp_bytes;
using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SourceActivemqNode : public EngineTest {
 protected:
  Result<SessionNodeStats> consume(Json props) { return run_session(kind_lane("q", "source_activemq", std::move(props))); }
  std::vector<std::string> logs(const std::string& level) { return log_messages(node_events<monitor::NodeLog>("q"), level); }
  static Json peer_props(const ScriptedStompPeer& peer, const Json& extra) {
    return with_members(Json{{"host", "127.0.0.1"}, {"port", peer.port()}, {"receiveTimeout", 500}}, extra);
  }
  static std::string message_frame(int n, const std::string& body) {
    return stomp_bytes(fmt::format("MESSAGE\ndestination:/queue/q\nmessage-id:ID\\cm{}\nack:a{}\n\n", n, n) + body);
  }
  // The broker's answer to the consumer's DISCONNECT.
  static std::string disconnect_receipt(const std::string& frame) {
    return frame.starts_with("DISCONNECT\n") ? stomp_bytes("RECEIPT\nreceipt-id:rec-1\n\n") : std::string();
  }
  static std::vector<std::string> payloads(const std::vector<plan::Row>& rows) {
    std::vector<std::string> out;
    for (const plan::Row& r : rows) out.push_back(text_field(r, "payload"));
    return out;
  }
};

TEST_F(SourceActivemqNode, QueueUpToTheCountAndTopicWithinTheWindow) {
  auto broker = connectors::test::StompTestBroker::from_env();
  if (!broker) GTEST_FAIL() << "the STOMP test broker is not running: source scripts/test-services.sh start";
  std::vector<std::string> bodies;
  for (int i = 0; i < 60; ++i) bodies.push_back(fmt::format(R"({{"n":{}}})", i));
  // Whatever the ack mode asked for, the three taken are gone from the queue and the other 57
  // (many already sent ahead to the node) are all still there.
  for (const char* ack_mode : {"auto", "client"}) {
    SCOPED_TRACE(ack_mode);
    const std::string queue = connectors::test::unique_stomp_name("velmora.source");
    ASSERT_TRUE(broker->publish("/queue/" + queue, bodies));
    sink().clear();
    mark_ = bus_mark();
    auto r = consume(broker->props({{"destination", queue}, {"maxMessages", 3}, {"receiveTimeout", 10000},
                                    {"ackMode", ack_mode}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(payloads(sink().rows_of("c")), std::vector<std::string>(bodies.begin(), bodies.begin() + 3));
    EXPECT_THAT(logs("info"), ElementsAre(fmt::format("ActiveMQ Consumer — {}:{} | queue: {}", broker->host, broker->port, queue),
                                          "ActiveMQ Consumer: received 3 messages"));
    auto done = node_events<monitor::NodeCompleted>("q");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].stats.rows_out, 3u);

    sink().clear();
    auto rest = consume(broker->props({{"destination", queue}, {"maxMessages", 57}, {"receiveTimeout", 10000}}));
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(payloads(sink().rows_of("c")), std::vector<std::string>(bodies.begin() + 3, bodies.end()));
  }

  // A topic keeps nothing for later subscribers: what is published during the window arrives.
  sink().clear();
  const std::string topic = connectors::test::unique_stomp_name("velmora.topic");
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(broker->publish("/topic/" + topic, {"first", "line 1\nline 2"}));
  });
  const auto start = std::chrono::steady_clock::now();
  auto t = consume(broker->props({{"destination", topic}, {"destType", "topic"}, {"receiveTimeout", 4000},
                                  {"payloadFormat", "text"}}));
  publisher.join();
  ASSERT_TRUE(t) << t.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
  auto got = sink().rows_of("c");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_field(got[0], "destination"), "/topic/" + topic);
  EXPECT_EQ(text_field(got[0], "payload"), "first");
  EXPECT_EQ(text_field(got[1], "payload"), "line 1\nline 2");
}

TEST_F(SourceActivemqNode, ClientAcknowledgementTheBrokerAccepts) {
  auto broker = connectors::test::StompTestBroker::from_env();
  if (!broker) GTEST_FAIL() << "the STOMP test broker is not running: source scripts/test-services.sh start";
  const std::string queue = connectors::test::unique_stomp_name("velmora.ack");
  ASSERT_TRUE(broker->publish("/queue/" + queue, {"a:1", "b"}));
  // An acknowledgement the broker did not recognise would come back as an ERROR frame and
  // fail the node.
  auto r = consume(broker->props({{"destination", queue}, {"ackMode", "client"}, {"receiveTimeout", 1500}}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(sink().rows_of("c").size(), 2u);
  EXPECT_EQ(text_field(sink().rows_of("c")[0], "payload"), "a:1");
  // Acknowledged messages are gone from the queue.
  sink().clear();
  auto again = consume(broker->props({{"destination", queue}, {"receiveTimeout", 1000}}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(sink().rows_of("c").empty());
}

TEST_F(SourceActivemqNode, TerminationKeepsWhatWasNotHandedOn) {
  auto broker = connectors::test::StompTestBroker::from_env();
  if (!broker) GTEST_FAIL() << "the STOMP test broker is not running: source scripts/test-services.sh start";
  const std::string queue = connectors::test::unique_stomp_name("velmora.stop");
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back(std::to_string(i));
  ASSERT_TRUE(broker->publish("/queue/" + queue, bodies));
  // The run is terminated (a first Ctrl-C) once rows have come out of an endless window, or
  // after ten seconds without any.
  std::thread stopper([this] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink().rows_of("c").size() < 5 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token_.cancel();
  });
  auto r = consume(broker->props({{"destination", queue}, {"receiveTimeout", 0}, {"maxMessages", 0}, {"prefetch", 2}}));
  stopper.join();
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> taken = payloads(sink().rows_of("c"));
  EXPECT_GE(taken.size(), 5u);

  // Every message comes out once over the two runs: none lost, none twice.
  token_ = new_token();
  sink().clear();
  auto rest = consume(broker->props({{"destination", queue}, {"receiveTimeout", 1500}}));
  ASSERT_TRUE(rest) << rest.error();
  for (const std::string& p : payloads(sink().rows_of("c"))) taken.push_back(p);
  EXPECT_EQ(taken, bodies);
}

TEST_F(SourceActivemqNode, WrongPasswordIsRefusedWithTheBrokersText) {
  auto broker = connectors::test::StompTestBroker::from_env();
  if (!broker) GTEST_FAIL() << "the STOMP test broker is not running: source scripts/test-services.sh start";
  Json props = broker->props();
  props["password"] = "velmora-wrong-secret";
  auto r = consume(props);
  ASSERT_FALSE(r);
  const std::string text = fmt::format(
      "ActiveMQ Consumer: STOMP: handshake refused — User name [{}] or password is invalid.", broker->user);
  EXPECT_THAT(r.error(), HasSubstr(text));
  auto failed = node_events<monitor::NodeFailed>("q");
  // The node publishes its failure itself; the engine reports the node's end as well.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].error, text);
  EXPECT_TRUE(sink().rows_of("c").empty());
  EXPECT_TRUE(node_events<monitor::NodeCompleted>("q").empty());
}

TEST_F(SourceActivemqNode, SubscribesAcknowledgesAndReadsPayloads) {
  ScriptedStompPeer peer([](const std::string& f) {
    if (f.starts_with("CONNECT\n")) return connectors::test::stomp_connected_frame();
    if (f.starts_with("SUBSCRIBE\n"))
      return message_frame(1, "42") + message_frame(2, "plain text") + message_frame(3, "{\"a\":\n[1]}") +
             message_frame(4, "") + stomp_bytes("MESSAGE\n\nno headers");
    return disconnect_receipt(f);
  });
  auto r = consume(peer_props(peer, {{"destination", "orders"}, {"ackMode", "client"}, {"selector", "kind = 'a:b'"},
                                     {"prefetch", "+10"}, {"durable", "true"}}));
  ASSERT_TRUE(r) << r.error();
  auto frames = peer.frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames[0], HasSubstr("\nclient-id:velmora-q\n"));
  EXPECT_EQ(frames[1],
            "SUBSCRIBE\nid:sub-0\ndestination:/queue/orders\nack:client\nselector:kind = 'a\\cb'\n"
            "activemq.prefetchSize:10\nactivemq.subscriptionName:velmora-q\n\n");
  // Version 1.2 acknowledges by the ack header; the frame without headers gets none.
  EXPECT_THAT(std::vector<std::string>(frames.begin() + 2, frames.end()),
              ElementsAre("ACK\nid:a1\n\n", "ACK\nid:a2\n\n", "ACK\nid:a3\n\n", "ACK\nid:a4\n\n",
                          "DISCONNECT\nreceipt:rec-1\n\n"));

  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 5u);
  struct Expect {
    plan::ValueKind kind;
    std::string payload;
  } expect[] = {{plan::ValueKind::Json, "42"},
                {plan::ValueKind::String, "plain text"},
                {plan::ValueKind::Json, R"({"a":[1]})"},
                {plan::ValueKind::String, ""},
                {plan::ValueKind::String, "no headers"}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan::get_row_field(rows[i], "payload")->kind(), expect[i].kind);
    EXPECT_EQ(text_field(rows[i], "payload"), expect[i].payload);
  }
  EXPECT_EQ(text_field(rows[0], "message_id"), "ID:m1");
  EXPECT_EQ(text_field(rows[0], "headers"), R"({"ack":"a1","destination":"/queue/q","message-id":"ID:m1"})");
  EXPECT_EQ(text_field(rows[4], "destination"), "/queue/orders");
  EXPECT_TRUE(text_field(rows[4], "message_id").starts_with("msg-"));
}

TEST_F(SourceActivemqNode, CountWindowAndBrokerFailures) {
  // Set by the test between cases and read by the peer's thread: the socket orders the two,
  // which a race detector cannot see.
  std::mutex script_mutex;
  std::string tail;  // what follows the messages of the SUBSCRIBE answer
  int messages = 0;
  ScriptedStompPeer peer([&](const std::string& f) {
    if (f.starts_with("CONNECT\n")) return connectors::test::stomp_connected_frame();
    if (!f.starts_with("SUBSCRIBE\n")) return disconnect_receipt(f);
    std::lock_guard lock(script_mutex);
    std::string answer;
    for (int i = 1; i <= messages; ++i) answer += message_frame(i, std::to_string(i));
    return answer + tail;
  });
  struct Case {
    int messages;
    std::string tail;
    Json props;
    std::size_t rows;  // handed on
    std::size_t acks;  // acknowledgements the broker read
    std::string error;   // empty: success
    std::string diagnostic;  // a line expected on standard error
  } cases[] = {
      {10, "", {{"maxMessages", 3}, {"receiveTimeout", 0}}, 3, 3, "", ""},
      {2, "", Json::object(), 2, 2, "", ""},
      // Gone before it read the acknowledgements: the broker sends the two again.
      {2, ScriptedStompPeer::kClose, {{"receiveTimeout", 0}, {"maxMessages", 0}}, 2, 0, "",
       "[stomp] connection closed by the broker — 2 messages kept\n"},
      {0, ScriptedStompPeer::kClose, Json::object(), 0, 0,
       "ActiveMQ Consumer: STOMP: read error: connection closed by the broker", ""},
      // The messages before the ERROR were handed on, so their acknowledgements stand.
      {5, stomp_bytes("ERROR\nmessage:gone\n\n"), {{"ackMode", "client"}}, 5, 5, "ActiveMQ Consumer: STOMP ERROR: gone", ""},
      {0, "", {{"protocol", "openwire"}}, 0, 0,
       "ActiveMQ Consumer: protocol 'openwire' is not supported — use STOMP (port 61613)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump() + c.error);
    {
      std::lock_guard lock(script_mutex);
      messages = c.messages;
      tail = c.tail;
    }
    sink().clear();
    mark_ = bus_mark();
    const std::size_t frames_before = peer.frames().size();
    ::testing::internal::CaptureStderr();
    auto r = consume(peer_props(peer, c.props));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.error));
      auto failed = node_events<monitor::NodeFailed>("q");
      ASSERT_FALSE(failed.empty());
      EXPECT_EQ(failed[0].error, c.error);
    }
    EXPECT_EQ(sink().rows_of("c").size(), c.rows);
    const std::vector<std::string> frames = peer.frames();
    std::size_t acks = 0;
    for (std::size_t i = frames_before; i < frames.size(); ++i) acks += frames[i].starts_with("ACK\n") ? 1 : 0;
    EXPECT_EQ(acks, c.acks);
    if (!c.diagnostic.empty()) {
      EXPECT_THAT(err, HasSubstr(c.diagnostic));
    }
  }
}

TEST_F(SourceActivemqNode, TerminationEndsAnEndlessWindow) {
  ScriptedStompPeer peer([](const std::string& f) {
    if (f.starts_with("CONNECT\n")) return connectors::test::stomp_connected_frame();
    if (f.starts_with("SUBSCRIBE\n")) return message_frame(1, "handed on");
    return disconnect_receipt(f);
  });
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    token_.cancel();
  });
  auto r = consume(peer_props(peer, {{"receiveTimeout", 0}, {"maxMessages", 0}}));
  stopper.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(payloads(sink().rows_of("c")), std::vector<std::string>{"handed on"});
  EXPECT_THAT(logs("info"), ::testing::Contains("ActiveMQ Consumer: received 1 messages"));
  const std::vector<std::string> frames = peer.frames();
  EXPECT_THAT(std::vector<std::string>(frames.end() - 2, frames.end()),
              ElementsAre("ACK\nid:a1\n\n", "DISCONNECT\nreceipt:rec-1\n\n"));
}

}  // namespace
}  // namespace velmora::engine::test
