#pragma once
// Lane sessions with a directory node against the test slapd, its CA trusted.
#include <memory>

#include <gtest/gtest.h>

#include "connectors/ldap_servers.h"
#include "engine/engine_fixture.h"
#include "support/scoped_env.h"

namespace velmora::engine::test {

class LdapNodeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = connectors::test::ldap_servers_from_env();
    if (!found) GTEST_FAIL() << "the LDAP test peer is not running: source scripts/test-services.sh start";
    servers_ = *found;
    ca_env_ = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", servers_.ca_file);
  }
  // The service account on "localhost" (the name the certificate carries), then `extra`.
  json::Json service_props(int port, const char* tls_mode, json::Json extra) const {
    json::Json p{{"host", "localhost"},
                 {"port", port},
                 {"tlsMode", tls_mode},
                 {"bindDN", servers_.service_dn},
                 {"password", servers_.service_password},
                 {"baseDN", servers_.base_dn}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }

  connectors::test::LdapServers servers_;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env_;
};

}  // namespace velmora::engine::test
