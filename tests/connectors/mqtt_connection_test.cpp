// MQTT broker settings and connections against the real mosquitto: the sources and defaults of
// every setting, TLS choices it does not know, logins, TLS with the certificate checked, and
// the two ways a connection attempt fails.
#include "connectors/mqtt_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/secrets.h"
#include "connectors/mqtt_peer.h"
#include "engine/runtime_fixture.h"
#include "support/loopback_peers.h"
#include "support/scoped_env.h"

namespace velmora::connectors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps the two texts as the "props" and "resource" halves of one envelope and sends them through
// plan::read_node_spec before the reader under test. Both must parse as JSON. The Result is handed
// back unchecked, because some tests want a refusal.
Result<MqttResource> read_mqtt_from(const char* props, const char* resource = "{}") {
  json::Json envelope{{"props", json::Json::parse(props)}, {"resource", json::Json::parse(resource)}};
  auto spec = plan::read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return read_mqtt_resource(*spec);
}

// Each row gives the node's settings, the resource and the six values that must come out. A value
// is looked for in the resource first, then in the settings, and the default comes last.
TEST(MqttResourceReader, ResourceFirstThenSettingsThenDefaults) {
  struct Case {
    const char* props;
    const char* resource;
    std::string host;
    std::uint16_t port;
    bool tls;
    std::uint64_t keep_alive;
    std::uint64_t timeout;
    bool clean;
  };
  // In the second row broker beats host within the resource, and both beat the "s" of the
  // settings, so the host is "b". With scheme mqtts but useTls "false" the explicit useTls wins,
  // and the default port follows that outcome: 1883, not 8883. The text "False" leaves
  // clean_session true, while the boolean false turns it off.
  const Case cases[] = {
      {"{}", "{}", "localhost", 1883, false, 60, 10, true},
      {R"({"host":"s"})", R"({"broker":"b","host":"h"})", "b", 1883, false, 60, 10, true},
      {R"({"host":"s"})", R"({"host":" h "})", "h", 1883, false, 60, 10, true},
      {R"({"host":"s","port":"1999"})", "{}", "s", 1999, false, 60, 10, true},
      {"{}", R"({"scheme":"mqtts"})", "localhost", 8883, true, 60, 10, true},
      {R"({"scheme":"wss"})", "{}", "localhost", 8883, true, 60, 10, true},
      {"{}", R"({"scheme":"mqtts","useTls":"false"})", "localhost", 1883, false, 60, 10, true},
      {R"({"scheme":"mqtt"})", R"({"useTls":true})", "localhost", 8883, true, 60, 10, true},
      // A 0 in the resource gives way to the setting, which may itself be 0.
      {R"({"port":2000,"keepAlive":0,"connectTimeout":"0"})", R"({"port":0,"keepAlive":0,"connectTimeout":0})",
       "localhost", 2000, false, 0, 0, true},
      {R"({"keepAlive":5})", R"({"port":"1884","keepAlive":"30","connectTimeout":3})", "localhost", 1884, false, 30, 3,
       true},
      {R"({"cleanSession":"False"})", "{}", "localhost", 1883, false, 60, 10, true},
      {R"({"cleanSession":false})", "{}", "localhost", 1883, false, 60, 10, false},
      {R"({"cleanSession":"false"})", R"({"cleanSession":"true"})", "localhost", 1883, false, 60, 10, true},
  };
  for (const Case& c : cases) {
    // All rows share the same checks, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.props) + " " + c.resource);
    auto r = read_mqtt_from(c.props, c.resource);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->use_tls, c.tls);
    EXPECT_EQ(r->keep_alive, c.keep_alive);
    EXPECT_EQ(r->connect_timeout, c.timeout);
    EXPECT_EQ(r->clean_session, c.clean);
  }
}

TEST(MqttResourceReader, CredentialsAndClientId) {
  // The resource's user wins although the settings spell it username. The password is missing from
  // the resource and so comes from the settings. The blanks around the client id are cut off.
  auto r = read_mqtt_from(R"({"username":"prop-user","password":"prop-secret-1","clientId":"from-props"})",
                          R"({"user":"res-user","clientId":" res-id "})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->username, "res-user");
  EXPECT_EQ(r->password, "prop-secret-1");
  EXPECT_EQ(r->client_id, "res-id");
  // Reading a resource also registers its password for masking, wherever the password came from,
  // so later texts that contain it show *** instead.
  EXPECT_EQ(secrets::mask_secrets("pw prop-secret-1"), "pw ***");

  // When one object holds both spellings, username is taken before user.
  auto res = read_mqtt_from("{}", R"({"username":"u","user":"v","password":"res-secret-2"})");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->username, "u");
  EXPECT_EQ(secrets::mask_secrets("res-secret-2"), "***");

  // A blank user name and an empty password count as not given, which leaves both fields unset
  // rather than set to empty text. The client id is then generated.
  auto none = read_mqtt_from(R"({"username":"  ","password":""})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->username);
  EXPECT_FALSE(none->password);
  EXPECT_THAT(none->client_id, StartsWith("velmora_"));
  EXPECT_GT(none->client_id.size(), std::string("velmora_").size());
}

TEST(MqttResourceReader, GeneratedClientIdsOfOneMillisecondDiffer) {
  // Read back to back, the two land in the same millisecond nearly always; the broker would
  // drop the first connection of a shared id.
  auto first = read_mqtt_from("{}");
  auto second = read_mqtt_from("{}");
  ASSERT_TRUE(first.ok() && second.ok());
  // The id is the prefix, a run of digits and eight hex digits. If the digits of two ids agree,
  // only the hex part can keep them apart.
  EXPECT_THAT(first->client_id, ::testing::MatchesRegex("velmora_[0-9]+_[0-9a-f]{8}"));
  EXPECT_NE(first->client_id, second->client_id);
}

// A misspelt TLS choice must stop the read: treating it as "no TLS" would quietly send the login
// in clear text.
TEST(MqttResourceReader, TlsChoicesNotUnderstoodAreRefused) {
  auto scheme = read_mqtt_from(R"({"scheme":"ssl"})");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error(), "unknown MQTT scheme 'ssl' (use mqtt or mqtts)");
  // Schemes are compared exactly as written, so upper case is refused and not folded.
  auto upper = read_mqtt_from("{}", R"({"scheme":"MQTTS"})");
  ASSERT_FALSE(upper.ok());
  auto use_tls = read_mqtt_from("{}", R"({"useTls":"yes"})");
  ASSERT_FALSE(use_tls.ok());
  EXPECT_EQ(use_tls.error(), "unknown useTls value 'yes' (use true or false)");
  for (const char* plain : {"mqtt", "tcp", "ws"}) {
    // The doubled braces are fmt's escapes: for "mqtt" the text becomes {"scheme":"mqtt"}.
    auto r = read_mqtt_from(fmt::format(R"({{"scheme":"{}"}})", plain).c_str());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->use_tls);
  }
}

// A result that tests true is a refusal, so the accepted filters are the EXPECT_FALSE ones. A #
// must be the last level and, like +, fill its level alone: "a/#/b" breaks the first rule, "a/b#"
// and "a+/b" the second.
TEST(MqttFilters, RefusedFilters) {
  EXPECT_FALSE(mqtt_filter_refusal("sensor/+/data"));
  EXPECT_FALSE(mqtt_filter_refusal("#"));
  for (const char* bad : {"", "a/#/b", "a/b#", "a+/b"}) EXPECT_TRUE(mqtt_filter_refusal(bad)) << bad;
}

class MqttConnect : public engine::test::RuntimeFixture {
 protected:
  // GTEST_FAIL returns from SetUp, so the empty optional is not dereferenced, and googletest then
  // skips the test body.
  void SetUp() override {
    auto found = test::mqtt_peer_from_env();
    if (!found) GTEST_FAIL() << "the MQTT test peer is not running: source scripts/test-services.sh start";
    peer_ = *found;
    ca_env_ = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", peer_.ca_file);
  }
  // Settings that log in over plain TCP. Each test changes a copy in the one respect it is about.
  // For the client id the tag's "velmora-test/" is cut off, so a tag "velmora-test/123" gives
  // "velmora-123".
  MqttResource resource() const {
    MqttResource r;
    r.host = peer_.host;
    r.port = static_cast<std::uint16_t>(peer_.port);
    r.username = peer_.user;
    r.password = peer_.password;
    // Tests that run at once must not take each other's place at the broker.
    r.client_id = "velmora-" + test::mqtt_test_tag().substr(std::string("velmora-test/").size());
    r.connect_timeout = 5;
    return r;
  }
  // Takes the resource by value, so that the coroutine frame owns it across the suspensions. The
  // connection lives in the same frame, because await_mqtt_connack works on a pointer to it. The
  // outcome is stored before closing, so a failed attempt is closed too and still reports its own
  // error.
  static asio::awaitable<Result<void>> connect_once(MqttResource r) {
    MqttConnection c = MqttConnection::open(r);
    auto waiting = await_mqtt_connack(&c, r.connect_timeout);
    Result<void> done = co_await std::move(waiting);
    auto closing = c.close();
    co_await std::move(closing);
    co_return done;
  }
  Result<void> connect(MqttResource r) { return run(connect_once(std::move(r))); }

  test::MqttPeer peer_;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env_;
};

TEST_F(MqttConnect, LoginsAndRefusals) {
  // Keep-alive off, and one shorter than the client takes (raised to its least).
  for (std::uint64_t keep_alive : {0, 2, 100000}) {
    // 100000 is more than the 65535 seconds that MQTT's two-byte keep-alive field can carry, and
    // must still lead to a login.
    MqttResource r = resource();
    r.keep_alive = keep_alive;
    auto done = connect(r);
    EXPECT_TRUE(done.ok()) << keep_alive << ": " << done.error();
  }

  // The broker is reached and answers here, so the error carries its refusal and not a network
  // failure.
  MqttResource wrong = resource();
  wrong.password = "not-the-password";
  auto refused = connect(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("MQTT connection failed: Connection Refused: not authorised"));

  // A user name alone sends no credentials, which this broker does not let in.
  MqttResource user_only = resource();
  user_only.password.reset();
  auto anonymous = connect(user_only);
  ASSERT_FALSE(anonymous.ok());
  EXPECT_THAT(anonymous.error(), HasSubstr("not authorised"));

  // Nothing listens on this port, so the attempt fails in the TCP connect, before any MQTT is
  // spoken.
  MqttResource down = resource();
  down.port = static_cast<std::uint16_t>(velmora::test::closed_loopback_port());
  auto unreachable = connect(down);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), "MQTT connection failed: Connection refused");
}

TEST_F(MqttConnect, SilentBrokerTimesOutAfterAtLeastOneSecond) {
  // The kernel completes the TCP connection from the backlog, but no CONNACK ever comes, so only
  // the time-out can end the wait.
  test::SilentListener silent;
  MqttResource r = resource();
  r.port = static_cast<std::uint16_t>(silent.port());
  // A time-out of 0 neither waits for ever nor gives up at once: it is raised to one second, which
  // the message below shows.
  r.connect_timeout = 0;
  auto waited = connect(r);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "MQTT: no answer from the broker within 1 s");
}

TEST_F(MqttConnect, TlsWithTheCertificateChecked) {
  MqttResource r = resource();
  r.use_tls = true;
  r.port = static_cast<std::uint16_t>(peer_.tls_port);
  // The name must be the one in the certificate. The CA that signed it is trusted through the
  // variable set in SetUp.
  r.host = "localhost";
  EXPECT_TRUE(connect(r).ok());

  // The certificate names localhost, not the address.
  r.host = peer_.host;
  // The CA is still trusted here, so the name is the only thing that changed since the successful
  // attempt.
  auto wrong_name = connect(r);
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_THAT(wrong_name.error(), StartsWith("MQTT connection failed: "));

  // The test CA is not in the system store.
  velmora::test::ScopedEnv system_store("SSL_CERT_FILE", std::string("/etc/ssl/certs/ca-certificates.crt"));
  // Back to the name the certificate bears, so that the unknown issuer alone makes the check fail.
  r.host = "localhost";
  auto unknown_ca = connect(r);
  ASSERT_FALSE(unknown_ca.ok());
  EXPECT_THAT(unknown_ca.error(), HasSubstr("certificate verify failed"));

  // TLS spoken to the plain listener fails rather than falling back.
  r.port = static_cast<std::uint16_t>(peer_.port);
  EXPECT_FALSE(connect(r).ok());
}

}  // namespace
}  // namespace velmora::connectors
