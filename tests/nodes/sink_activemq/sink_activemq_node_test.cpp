// The sink_activemq node in lane sessions: rows published to the test broker with receipts and
// read back, the SEND frames its settings give (seen by a scripted peer), failed rows counted
// until the sixth fails the node, an input without rows, and receipts missing or naming another
// frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/base64.h"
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

// The tests publish rows through a lane session, either to a real broker or to a scripted peer
// that answers the frames it receives. Results are then checked from up to three sides: the
// summary row at collector "c", the logs and events of node "s", and the frames the peer kept.
// Collected rows and events outlast a session, so repeated runs clear the sink and, where logs are
// compared, move mark_.
class SinkActivemqNode : public EngineTest {
 protected:
  Result<SessionNodeStats> publish(Json rows, Json props, bool with_output = true) {
    return run_session(kind_lane("s", "sink_activemq", std::move(props), std::move(rows), with_output));
  }
  std::vector<std::string> logs(const std::string& level) { return log_messages(node_events<monitor::NodeLog>("s"), level); }
  // The RECEIPT frame a broker answers the SEND with.
  static std::string receipt_for(const std::string& send) {
    // The newline in front makes the match start at a header line, and the 9 skipped below is the
    // length of "\nreceipt:". A SEND with "receipt:send-5" is answered with "receipt-id:send-5"; a
    // frame without the header gives an empty answer.
    const std::size_t at = send.find("\nreceipt:");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 9;
    return stomp_bytes("RECEIPT\nreceipt-id:" + send.substr(from, send.find('\n', from) - from) + "\n\n");
  }
  // A peer that accepts every login and answers SEND with `send_answer`; the SEND frames it
  // took are kept.
  static std::string answer_with(const std::string& frame, const std::string& send_answer) {
    // Answers are chosen by the frame's command line. Anything other than CONNECT and SEND, such
    // as the closing DISCONNECT, gets an empty answer.
    if (frame.starts_with("CONNECT\n")) return connectors::test::stomp_connected_frame();
    if (frame.starts_with("SEND\n")) return send_answer;
    return "";
  }
  // Keeps the order of arrival and leaves out the login and closing frames, so its size is the
  // number of messages that really left the node.
  static std::vector<std::string> sends(const ScriptedStompPeer& peer) {
    std::vector<std::string> out;
    for (const std::string& f : peer.frames())
      if (f.starts_with("SEND\n")) out.push_back(f);
    return out;
  }
  static Json peer_props(const ScriptedStompPeer& peer, const Json& extra) {
    return with_members(Json{{"host", "127.0.0.1"}, {"port", peer.port()}}, extra);
  }
};

TEST_F(SinkActivemqNode, PublishesToTheBrokerAndSummarises) {
  auto broker = connectors::test::StompTestBroker::from_env();
  if (!broker) GTEST_FAIL() << "the STOMP test broker is not running: source scripts/test-services.sh start";
  // A fresh queue name keeps messages left by another run out of the read-back below.
  const std::string queue = connectors::test::unique_stomp_name("velmora.sink");
  // The first id holds a colon and a backslash, which STOMP 1.2 escapes in header values, so it
  // comes back unchanged only if both ends treat it alike. The third row has no id at all.
  Json rows = Json::array({{{"id", "c:1\\x"}, {"n", 1}}, {{"id", "c2"}, {"n", 2}}, {{"n", 3}}});
  auto r = publish(rows, broker->props({{"destination", queue}, {"correlationIdField", "id"}, {"priority", 12},
                                        {"ttl", 600000}}));
  ASSERT_TRUE(r) << r.error();

  EXPECT_THAT(logs("info"), ElementsAre(fmt::format("ActiveMQ Producer — {}:{} | queue: {} | 3 rows", broker->host,
                                                    broker->port, queue)));
  EXPECT_THAT(logs("ok"), ElementsAre("ActiveMQ Producer: 3 messages published (0 errors)"));
  auto summary = sink().rows_of("c");
  // Three rows go in and one summary row comes out, which is why rows_out is 1 in the completion
  // event below.
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0].names(), ElementsAre("_amq_published", "_amq_errors", "destination", "completed_at"));
  EXPECT_EQ(int_field(summary[0], "_amq_published"), 3);
  EXPECT_EQ(int_field(summary[0], "_amq_errors"), 0);
  EXPECT_EQ(text_field(summary[0], "destination"), queue);
  EXPECT_THAT(text_field(summary[0], "completed_at"), ::testing::EndsWith("+00:00"));
  auto done = node_events<monitor::NodeCompleted>("s");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stats.rows_in, 3u);
  EXPECT_EQ(done[0].stats.rows_out, 1u);
  EXPECT_EQ(done[0].stats.rows_rejected, 0u);

  // Read back in order, with their correlation ids and settings as the broker keeps them.
  sink().clear();
  // maxMessages equals the number of rows published, so the whole batch fits into one read.
  Json consumer{{"props", broker->props({{"destination", queue}, {"receiveTimeout", 3000}, {"maxMessages", 3}})}};
  auto read = run_session(lane("R", {node("q", "source_activemq", Json::object(), consumer), node("c", "test_collector")},
                               {edge("q", "output", "c", "input")}));
  ASSERT_TRUE(read) << read.error();
  auto got = sink().rows_of("c");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0].names(), ElementsAre("destination", "payload", "headers", "message_id", "received_at"));
  EXPECT_EQ(text_field(got[0], "destination"), "/queue/" + queue);
  EXPECT_EQ(plan::get_row_field(got[0], "payload")->kind(), plan::ValueKind::Json);
  // The row's single backslash appears doubled because the payload is JSON text.
  EXPECT_EQ(text_field(got[0], "payload"), R"({"id":"c:1\\x","n":1})");
  const Json h0 = json::parse(text_field(got[0], "headers")).value();
  EXPECT_EQ(h0["correlation-id"], "c:1\\x");
  // The priority of 12 given above was lowered to 9, the highest STOMP brokers take here; header
  // values come back as texts, not numbers.
  EXPECT_EQ(h0["priority"], "9");
  // "0" would mean a message that does not expire, so this shows the ttl was passed on.
  EXPECT_NE(h0["expires"], "0");
  EXPECT_EQ(text_field(got[0], "message_id"), h0["message-id"].get<std::string>());
  EXPECT_TRUE(text_field(got[0], "message_id").starts_with("ID:"));
  EXPECT_EQ(json::parse(text_field(got[1], "headers")).value()["correlation-id"], "c2");
  // A row that lacks the field gets no header, whereas a row whose field is Null gets an empty
  // one, as the last case of the next test shows.
  EXPECT_FALSE(json::parse(text_field(got[2], "headers")).value().contains("correlation-id"));
}

TEST_F(SinkActivemqNode, SendFramesFollowTheSettings) {
  // The cases pin the less obvious choices. A priority of -1 becomes 4, while "+3" is read as 3.
  // "False" leaves the message persistent; the exact text "false" turns that off. A destination
  // that already starts with "/topic/" wins over destType, and an unknown serialization falls back
  // to JSON. In text form the Null first field gives an empty body although "b" holds a value.
  struct Case {
    Json row;
    Json props;
    std::vector<std::string> lines;  // lines the SEND frame holds
    std::string body;
    bool expires;
  } cases[] = {
      {{{"a", 1}, {"b", "x"}}, Json::object(),
       {"destination:/queue/pipeline.output", "delivery-mode:persistent", "priority:4", "content-length:15"},
       R"({"a":1,"b":"x"})", false},
      {{{"a", nullptr}, {"b", "x"}}, {{"serialization", "text"}, {"persistent", "false"}, {"priority", -1}},
       {"delivery-mode:non-persistent", "priority:4", "content-length:0"}, "", false},
      {{{"a", "é"}}, {{"serialization", "bytes"}, {"persistent", "False"}, {"priority", "+3"}, {"ttl", 60000}},
       {"delivery-mode:persistent", "priority:3"}, base64::encode(R"({"a":"é"})"), true},
      {{{"a", 1}}, {{"destination", "/topic/raw"}, {"destType", "queue"}, {"serialization", "other"}},
       {"destination:/topic/raw"}, R"({"a":1})", false},
      {{{"a", 1}}, {{"destination", "t"}, {"destType", "topic"}, {"correlationIdField", "missing"}},
       {"destination:/topic/t"}, R"({"a":1})", false},
      // A Null correlation value is still sent, empty.
      {{{"k", nullptr}}, {{"correlationIdField", "k"}}, {"correlation-id:"}, R"({"k":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    // A new peer for each case starts with no frames, so the count of one SEND below belongs to
    // this case alone.
    ScriptedStompPeer peer([](const std::string& f) { return answer_with(f, receipt_for(f)); });
    sink().clear();
    auto r = publish(Json::array({c.row}), peer_props(peer, c.props));
    ASSERT_TRUE(r) << r.error();
    auto frames = sends(peer);
    ASSERT_EQ(frames.size(), 1u);
    const std::string& f = frames[0];
    // The newlines on both sides demand a whole header line: "priority:4" would not match inside
    // "priority:40".
    for (const std::string& line : c.lines) EXPECT_THAT(f, HasSubstr("\n" + line + "\n"));
    const std::size_t receipt = f.find("\nreceipt:send-");
    ASSERT_NE(receipt, std::string::npos);
    // 14 is the length of "\nreceipt:send-", and stoull stops reading at the end of the line.
    EXPECT_GT(std::stoull(f.substr(receipt + 14)), 1700000000000ull);
    EXPECT_EQ(f.find("\nexpires:") != std::string::npos, c.expires);
    // The first blank line ends the headers; everything after it must be the body and nothing
    // more.
    EXPECT_EQ(f.substr(f.find("\n\n") + 2), c.body);
    // The node takes leave of the broker after its last row, so DISCONNECT is the final frame.
    EXPECT_EQ(peer.frames().back(), "DISCONNECT\n\n");
    EXPECT_EQ(int_field(sink().rows_of("c").at(0), "_amq_published"), 1);
  }
}

TEST_F(SinkActivemqNode, SixthFailedRowFailsTheNode) {
  // The counter goes up for SEND frames alone, because the command is tested before the increment;
  // the login does not use up the one receipt.
  int sends_seen = 0;
  ScriptedStompPeer peer([&](const std::string& f) {
    // The first row is taken; every later one is refused.
    if (f.starts_with("SEND\n") && ++sends_seen == 1) return receipt_for(f);
    return answer_with(f, stomp_bytes("ERROR\nmessage:denied\n\ndetails"));
  });
  Json rows = Json::array();
  for (int i = 0; i < 9; ++i) rows.push_back({{"n", i}});
  // One row's value cannot be carried at all: refused before it is sent, counted like the rest.
  rows[1]["id"] = std::string("a\0b", 3);
  auto r = publish(rows, peer_props(peer, {{"correlationIdField", "id"}}));
  // Counting from zero, row 0 is published, row 1 is refused inside the node as failure 1, and the
  // peer refuses rows 2 to 6 as failures 2 to 6. The sixth ends the node, so the peer has seen six
  // SEND frames: row 0 and rows 2 to 6.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("sink_activemq s: too many publish errors (6)"));
  auto errors = logs("error");
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0],
            "ActiveMQ Producer: publish failed — STOMP SEND refused: the correlation-id header holds a NUL byte, which "
            "STOMP 1.2 cannot carry");
  EXPECT_EQ(errors[1], "ActiveMQ Producer: publish failed — STOMP ERROR: denied — details");
  EXPECT_EQ(sends(peer).size(), 6u);  // rows 1 and 3..7; the eighth and ninth never leave
  auto failed = node_events<monitor::NodeFailed>("s");
  // The node publishes its failure itself; the engine reports the node's end as well.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].error, "sink_activemq s: too many publish errors (6)");
  EXPECT_TRUE(node_events<monitor::NodeCompleted>("s").empty());
  // A failed node passes on no summary, not even for the row that was published.
  EXPECT_TRUE(sink().rows_of("c").empty());
}

TEST_F(SinkActivemqNode, NothingToPublishAndRefusedSettings) {
  ScriptedStompPeer peer([](const std::string& f) { return answer_with(f, ""); });
  auto r = publish(Json::array(), peer_props(peer, Json::object()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(logs("warn"), ElementsAre("ActiveMQ Producer: no row to publish"));
  auto done = node_events<monitor::NodeCompleted>("s");
  ASSERT_EQ(done.size(), 1u);
  // The counts are unsigned, so a sum of zero means both are zero: an empty input gives no summary
  // row either.
  EXPECT_EQ(done[0].stats.rows_in + done[0].stats.rows_out, 0u);
  EXPECT_TRUE(sink().rows_of("c").empty());
  // No connection is opened when there is nothing to send.
  EXPECT_EQ(peer.connections(), 0);

  auto amqp = publish(Json::array({{{"a", 1}}}), peer_props(peer, {{"protocol", "amqp"}}));
  ASSERT_FALSE(amqp);
  EXPECT_THAT(amqp.error(), HasSubstr("ActiveMQ Producer: protocol 'amqp' is not supported — use STOMP (port 61613)"));
  // The protocol is refused before a connection is tried, although there is a row to publish.
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(SinkActivemqNode, OnlyTheReceiptOfItsOwnSendCountsAsPublished) {
  struct Case {
    std::string name;
    // Takes the SEND frame so that an answer can repeat its receipt id.
    std::function<std::string(const std::string& send)> answer;
    std::string error;  // empty: published
  } cases[] = {
      {"own receipt after another frame",
       [](const std::string& send) { return stomp_bytes("MESSAGE\ndestination:/queue/x\n\nm") + receipt_for(send); }, ""},
      {"receipt naming another frame", [](const std::string&) { return stomp_bytes("RECEIPT\nreceipt-id:rec-1\n\n"); },
       "STOMP: no receipt for the message within 5 s"},
      {"no receipt", [](const std::string&) { return std::string(); }, "STOMP: no receipt for the message within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `answer` is called for the login as well, but answer_with drops its result for anything
    // except a SEND.
    ScriptedStompPeer peer([&](const std::string& f) { return answer_with(f, c.answer(f)); });
    sink().clear();
    // Moves past the previous case's events, as the error list is compared in full below.
    mark_ = bus_mark();
    auto r = publish(Json::array({{{"a", 1}}}), peer_props(peer, Json::object()));
    // One unconfirmed row stays under the limit of six, so the session still succeeds and the row
    // shows up as an error in the summary. The two cases without a matching receipt each wait the
    // full 5 s.
    ASSERT_TRUE(r) << r.error();
    auto summary = sink().rows_of("c");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(int_field(summary[0], "_amq_published"), c.error.empty() ? 1 : 0);
    EXPECT_EQ(int_field(summary[0], "_amq_errors"), c.error.empty() ? 0 : 1);
    if (c.error.empty()) {
      EXPECT_TRUE(logs("error").empty());
    } else {
      EXPECT_THAT(logs("error"), ElementsAre("ActiveMQ Producer: publish failed — " + c.error));
    }
  }
}

TEST_F(SinkActivemqNode, TerminationStopsBeforeTheNextRow) {
  // No receipts: each row takes the whole receipt wait (and fails), and the run ends during the
  // first.
  ScriptedStompPeer peer([](const std::string& f) { return answer_with(f, ""); });
  // The cancel comes after one second, well inside the 5 s wait for the first receipt, so the node
  // is still busy with row 1.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    token_.cancel();
  });
  auto r = publish(Json::array({{{"a", 1}}, {{"a", 2}}, {{"a", 3}}}), peer_props(peer, Json::object()));
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole process.
  stopper.join();
  ASSERT_TRUE(r) << r.error();
  // The remaining rows are neither sent nor counted as errors, and the summary still goes out with
  // the one failure.
  EXPECT_EQ(sends(peer).size(), 1u);
  auto summary = sink().rows_of("c");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(int_field(summary[0], "_amq_published"), 0);
  EXPECT_EQ(int_field(summary[0], "_amq_errors"), 1);
}

}  // namespace
}  // namespace velmora::engine::test
