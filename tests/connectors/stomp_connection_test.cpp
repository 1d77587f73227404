// Connecting to a STOMP broker: the CONNECT frame, the handshake answers a scripted peer gives
// (heart-beats first, ERROR frames, a closed socket), refused connections, and the real test
// broker accepting the test user and refusing a wrong password with its own text.
#include "connectors/stomp_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "connectors/scripted_stomp_peer.h"
#include "engine/runtime_fixture.h"
#include "support/loopback_peers.h"

namespace velmora::connectors {
namespace {

using test::ScriptedStompPeer;
using test::stomp_bytes;
using ::testing::HasSubstr;

// The peer runs on its own thread while the fixture runs the client coroutine to its end, so a
// test can treat a connection attempt as a plain blocking call.
class StompConnect : public engine::test::RuntimeFixture {
 protected:
  // Returns just the negotiated version or the error. The connection itself does not outlive the
  // call, so a test that connects twice makes two separate connections.
  Result<StompVersion> connect(StompResource r, std::optional<std::string> client_id = std::nullopt,
                               StompSide side = StompSide::consumer) {
    return run(connect_version(std::move(r), std::move(client_id), side));
  }
  // The parameters are taken by value because a coroutine keeps copies of those across its
  // suspensions; a reference to a caller's temporary could dangle by the time it resumes.
  static asio::awaitable<Result<StompVersion>> connect_version(StompResource r, std::optional<std::string> client_id,
                                                               StompSide side) {
    auto connecting = connect_stomp(std::move(r), std::move(client_id), side);
    Result<StompConnection> c = co_await std::move(connecting);
    if (!c) co_return std::move(c).take_error();
    // The connection is a local of this coroutine and is destroyed on return, which is why the
    // version is copied out.
    co_return c->version();
  }
  // No user, password or virtual host is set, so tests add those they want to see in the CONNECT
  // frame.
  static StompResource local(std::uint16_t port) {
    StompResource r;
    r.host = "127.0.0.1";
    r.port = port;
    return r;
  }
};

TEST_F(StompConnect, HandshakeAnswers) {
  // The ERROR cases fix how the refusal text is put together: message M and body B give "M — B", a
  // body equal to the message apart from its final line break is given once, and a frame with
  // neither falls back to the word ERROR.
  struct Case {
    std::string answer;
    std::string error;  // empty: connected
  } cases[] = {
      // Heart-beats before the answer are skipped; the version header is taken.
      {std::string("\n\n", 2) + stomp_bytes("CONNECTED\nversion:1.1\nserver:x\n\n"), ""},
      {stomp_bytes("ERROR\nmessage:M\n\nB"), "STOMP: handshake refused — M — B"},
      {stomp_bytes("ERROR\nmessage:same\n\nsame\n"), "STOMP: handshake refused — same"},
      {stomp_bytes("ERROR\n\n"), "STOMP: handshake refused — ERROR"},
      {ScriptedStompPeer::kClose, "STOMP: handshake failed — connection closed by the broker"},
      // Closed in the middle of the answer.
      {"CONNECTED\nversion:1.2\n" + ScriptedStompPeer::kClose, "STOMP: handshake failed — connection closed by the broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A new peer for each case, on its own port, so a connection closed by one case cannot affect
    // the next.
    ScriptedStompPeer peer([&](const std::string&) { return c.answer; });
    auto r = connect(local(peer.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // 1.1 is not the highest version the client offers, so this value has to come from the
      // version header of the answer.
      EXPECT_EQ(*r, StompVersion::v1_1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(StompConnect, ConnectFrameAndClientId) {
  // Written on the peer's thread and overwritten by each frame, so it is read after connect has
  // returned and holds the last frame received.
  std::string sent;
  // Counts frames, not connections: the first gets the broken answer and later ones get a complete
  // CONNECTED.
  int calls = 0;
  ScriptedStompPeer peer([&](const std::string& frame) {
    sent = frame;
    // The first connection gets half an answer and is closed.
    return ++calls == 1 ? "CONNECTED\n" + ScriptedStompPeer::kClose : test::stomp_connected_frame();
  });
  StompResource r = local(peer.port());
  r.username = "u";
  r.password = "p";
  r.vhost = "vh";
  auto failed = connect(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "STOMP: handshake failed — connection closed by the broker");
  // The second attempt adds a client id, so the frame checked below shows all the optional headers
  // at once and in their order.
  auto ok = connect(r, "velmora-n1");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, StompVersion::v1_2);
  EXPECT_EQ(sent, "CONNECT\naccept-version:1.0,1.1,1.2\nhost:vh\nlogin:u\npasscode:p\nclient-id:velmora-n1\n\n");

  // A line break in a setting would add a header to CONNECT, which is never escaped.
  r.password = "p\nlogin:other";
  // The check runs before the version is agreed, so the rules of the oldest version offered, 1.0,
  // apply.
  auto refused = connect(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "STOMP CONNECT failed: the passcode header holds a line feed, which STOMP 1.0 cannot carry");
  // Still the two connections from above: the bad header was refused before a socket to the peer
  // was opened.
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(StompConnect, LoginOnlyForAConfiguredUser) {
  std::string sent;
  ScriptedStompPeer peer([&](const std::string& frame) {
    sent = frame;
    return test::stomp_connected_frame();
  });
  // The settings start as JSON and pass through read_node_spec and read_stomp_resource, so the
  // cases also cover how absent fields are read. A password without a user sends neither header, a
  // user without a password sends an empty passcode, and with no virtual host the host header is
  // "/".
  struct Case {
    json::Json props;
    std::string connect;
  } cases[] = {
      {{{"host", "127.0.0.1"}, {"port", peer.port()}}, "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\n\n"},
      {{{"host", "127.0.0.1"}, {"port", peer.port()}, {"password", "only-a-password"}},
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\n\n"},
      {{{"host", "127.0.0.1"}, {"port", peer.port()}, {"username", "u"}},
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\nlogin:u\npasscode:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    auto spec = plan::read_node_spec(json::Json{{"props", c.props}});
    ASSERT_TRUE(spec.ok()) << spec.error();
    auto ok = connect(read_stomp_resource(*spec));
    ASSERT_TRUE(ok.ok()) << ok.error();
    // The peer is shared by the cases; this frame is the one from the connection just made, since
    // it replaced the one before.
    EXPECT_EQ(sent, c.connect);
  }
}

TEST_F(StompConnect, RefusedConnectionPerSide) {
  // A loopback port with no listener makes the system refuse at once, so the test does not wait
  // for a timeout.
  const std::uint16_t port = velmora::test::closed_loopback_port();
  auto consumer = connect(local(port), std::nullopt, StompSide::consumer);
  ASSERT_FALSE(consumer.ok());
  EXPECT_EQ(consumer.error(), fmt::format("STOMP: connection failed to 127.0.0.1:{}: Connection refused", port));
  // The same failure on the producer side leaves out the host and port that the consumer's message
  // names.
  auto producer = connect(local(port), std::nullopt, StompSide::producer);
  ASSERT_FALSE(producer.ok());
  EXPECT_EQ(producer.error(), "STOMP: connection failed: Connection refused");
}

TEST_F(StompConnect, RealBrokerChecksTheLogin) {
  const char* host = std::getenv("VELMORA_STOMP_HOST");
  // GTEST_FAIL returns from the test, so a missing broker counts as a failure and not as a skip,
  // and nothing below runs.
  if (host == nullptr) GTEST_FAIL() << "the STOMP test broker is not running: source scripts/test-services.sh start";
  StompResource r;
  r.host = host;
  r.port = static_cast<std::uint16_t>(std::atoi(std::getenv("VELMORA_STOMP_PORT")));
  r.username = std::getenv("VELMORA_STOMP_USER");
  r.password = std::getenv("VELMORA_STOMP_PASSWORD");
  auto ok = connect(r);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, StompVersion::v1_2);
  // Only the password changes after a login that worked, so the refusal can come from nothing else
  // in the settings.
  r.password = "not-the-password";
  auto refused = connect(r);
  ASSERT_FALSE(refused.ok());
  // The text after the dash is the broker's own, with the user name in it; a broker that words it
  // differently fails this check.
  EXPECT_EQ(refused.error(),
            fmt::format("STOMP: handshake refused — User name [{}] or password is invalid.", r.username));
}

}  // namespace
}  // namespace velmora::connectors
