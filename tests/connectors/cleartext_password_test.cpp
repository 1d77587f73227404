// Which hosts count as this machine's loopback, and which URLs carry HTTP without TLS.
#include <gtest/gtest.h>

#include "connectors/cleartext_password.h"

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
