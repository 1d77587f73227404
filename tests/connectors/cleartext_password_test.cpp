// The warning about passwords sent in clear: which hosts count as this machine's loopback,
// which URLs carry HTTP without TLS, and every node kind that logs in over a connection it may
// leave without TLS warning once per node and run when the password goes to another host,
// while staying silent against the loopback peers of the tests. The other host is 0.0.0.0 on a
// closed port, so no traffic leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "connectors/cleartext_password.h"
#include "engine/engine_fixture.h"
#include "support/loopback_peers.h"

namespace velmora::connectors {
namespace {

TEST(CleartextPassword, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"LocalHost", true},           {"127.0.0.1", true},
      {"127.255.3.4", true},        {"::1", true},                 {"[::1]", true},
      {"::ffff:127.0.0.1", true},   {"128.0.0.1", false},          {"10.0.0.5", false},
      {"0.0.0.0", false},           {"::", false},                 {"mail.example.test", false},
      {"localhost.example", false}, {"127.0.0.1.example", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(CleartextPassword, HostsOfPlainHttpUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"http://api.example.test:8080/x?y=1", "api.example.test"},
      {"HTTP://Api.Example.Test/", "Api.Example.Test"},
      {"http://[::1]:80/", "[::1]"},
      {"http://user:pw@10.1.2.3/", "10.1.2.3"},
      {"api.example.test/x", "api.example.test"},  // the client takes it as http
      {"https://api.example.test/", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_http_host(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace velmora::connectors

namespace velmora::engine::test {
namespace {

using json::Json;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class CleartextPasswordWarning : public EngineTest {};

TEST_F(CleartextPasswordWarning, OnlyForPasswordsToOtherHostsWithoutTls) {
  // Not a loopback address by its text, yet Linux delivers a connection to it on this machine:
  // the remote host of these cases, without any traffic leaving the machine.
  const std::string remote = "0.0.0.0";
  for (const char* peer : {"VELMORA_SMTP_PORT", "VELMORA_LDAP_PORT", "VELMORA_MQTT_PORT", "VELMORA_STOMP_PORT"})
    ASSERT_FALSE(env_or_empty(peer).empty()) << peer << " is not set: source scripts/test-services.sh start";
  const int closed = velmora::test::closed_loopback_port();
  const std::string password = "pw-" + run_id_ + "-c1e4r";
  const std::string base_dn = env_or_empty("VELMORA_LDAP_BASE_DN");
  const Json one_row = Json::array({{{"email", "someone@example.test"}, {"username", "nobody"}, {"password", password}}});

  struct Case {
    std::string kind;
    std::string protocol;  // as the warning names it; empty: no warning
    std::string host;
    std::function<Json(const std::string& host)> settings;  // the node's settings envelope
  };
  const auto smtp = [&](const std::string& user, const std::string& pass, int port) {
    return [=](const std::string& host) {
      return Json{{"props",
                   {{"fromEmail", "sender@example.test"}, {"toMode", "field"}, {"smtpHost", host}, {"smtpPort", port},
                    {"smtpSecurity", "none"}, {"smtpUser", user}, {"smtpPass", pass}, {"retryCount", 0}}}};
    };
  };
  const auto ldap = [&](const std::string& bind_dn, const std::string& pass, int port) {
    return [=](const std::string& host) {
      return Json{{"props",
                   {{"host", host}, {"port", std::to_string(port)}, {"tlsMode", "none"}, {"bindDN", bind_dn},
                    {"password", pass}, {"baseDN", base_dn}, {"connectTimeout", "1"}}}};
    };
  };
  const auto mqtt = [&](const std::string& user, const std::string& pass, int port) {
    return [=](const std::string& host) {
      return Json{{"props", {{"topic", "velmora/cleartext"}}},
                  {"resource", {{"host", host}, {"port", port}, {"username", user}, {"password", pass}}}};
    };
  };
  const auto stomp = [&](const std::string& user, const std::string& pass, int port) {
    return [=](const std::string& host) {
      // A topic nobody subscribes to: the broker keeps nothing of it.
      return Json{{"props",
                   {{"host", host}, {"port", port}, {"username", user}, {"password", pass}, {"destType", "topic"},
                    {"destination", "velmora.cleartext"}}}};
    };
  };
  const auto http_basic = [&](int port) {
    return [=](const std::string& host) {
      return Json{{"props",
                   {{"url", fmt::format("http://{}:{}/in", host, port)}, {"method", "POST"}, {"authType", "basic"},
                    {"username", "u"}, {"password", password}}}};
    };
  };
  const int smtp_port = std::atoi(env_or_empty("VELMORA_SMTP_PORT").c_str());
  const int ldap_port = std::atoi(env_or_empty("VELMORA_LDAP_PORT").c_str());
  const int mqtt_port = std::atoi(env_or_empty("VELMORA_MQTT_PORT").c_str());
  const int stomp_port = std::atoi(env_or_empty("VELMORA_STOMP_PORT").c_str());
  const std::string ldap_dn = env_or_empty("VELMORA_LDAP_SERVICE_DN");
  const std::string ldap_pw = env_or_empty("VELMORA_LDAP_SERVICE_PASSWORD");
  const std::string mqtt_user = env_or_empty("VELMORA_MQTT_USER"), mqtt_pw = env_or_empty("VELMORA_MQTT_PASSWORD");
  const std::string stomp_user = env_or_empty("VELMORA_STOMP_USER"), stomp_pw = env_or_empty("VELMORA_STOMP_PASSWORD");
  const std::string smtp_user = env_or_empty("VELMORA_SMTP_USER"), smtp_pw = env_or_empty("VELMORA_SMTP_PASSWORD");

  const Case cases[] = {
      // A password to another host without TLS.
      {"mail_sink", "SMTP", remote, smtp("u", password, closed)},
      {"ldap_source", "LDAP", remote, ldap("cn=x," + base_dn, password, closed)},
      {"ldap_auth", "LDAP", remote, ldap("", "", closed)},  // the users' passwords go over it
      {"sink_mqtt", "MQTT", remote, mqtt("u", password, closed)},
      {"sink_activemq", "STOMP", remote, stomp("u", password, closed)},
      {"sink_http", "HTTP basic", remote, http_basic(closed)},
      // No password on the way, or the peers of this machine on loopback.
      {"mail_sink", "", remote, smtp("", "", closed)},
      {"ldap_source", "", remote, ldap("", "", closed)},
      {"mail_sink", "", "localhost", smtp(smtp_user, smtp_pw, smtp_port)},
      {"ldap_source", "", "127.0.0.1", ldap(ldap_dn, ldap_pw, ldap_port)},
      {"sink_mqtt", "", "127.0.0.1", mqtt(mqtt_user, mqtt_pw, mqtt_port)},
      {"sink_activemq", "", "127.0.0.1", stomp(stomp_user, stomp_pw, stomp_port)},
      {"sink_http", "", "127.0.0.1", http_basic(closed)},
  };
  const std::string base_run = run_id_;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.host + " " + c.protocol);
    run_id_ = base_run + "-" + std::to_string(++n);
    mark_ = bus_mark();
    // Twice in one run: one warning.
    for (int session = 0; session < 2; ++session) {
      auto r = run_session(lane("L", {node("src", "test_rows", {{"rows", one_row}}), node("n", c.kind, Json::object(), c.settings(c.host))},
                                {edge("src", "output", "n", "input")}));
      (void)r;  // connecting to the closed port fails; only the warning counts here
    }
    std::vector<std::string> warnings;
    for (auto& e : node_events<monitor::NodeLog>("n"))
      if (e.level == "warn" && e.message.find("without TLS") != std::string::npos) warnings.push_back(e.message);
    if (c.protocol.empty()) {
      EXPECT_THAT(warnings, testing::IsEmpty());
    } else {
      EXPECT_THAT(warnings, testing::ElementsAre(fmt::format(
                                "{}: password sent to {} without TLS — anyone on the network path can read it", c.protocol, remote)));
    }
  }
}

}  // namespace
}  // namespace velmora::engine::test
