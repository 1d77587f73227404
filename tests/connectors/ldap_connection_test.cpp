// Directory connection settings, filter escaping, and opening and binding against the real
// slapd: plain, StartTLS and ldaps with the certificate checked, and the failure messages.
#include "connectors/ldap_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/secrets.h"
#include "connectors/ldap_servers.h"
#include "engine/runtime_fixture.h"
#include "support/scoped_env.h"

namespace velmora::connectors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks directory access in two stages. Without a server, read_from() wraps JSON text in a node
// envelope and reads the connection settings from it, and filter escaping is compared with a
// table. With a server, the fixture takes its address and accounts from the environment,
// resource() prepares valid settings, a test spoils one of them, and open() connects, binds and
// unbinds. Failures are judged by their message, which must tell a refused bind from a failed
// connection.
Result<LdapResource> read_from(const char* props, const char* resource = nullptr) {
  json::Json envelope{{"props", json::Json::parse(props)}};
  if (resource) envelope["resource"] = json::Json::parse(resource);
  auto spec = plan::read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return read_ldap_resource(*spec);
}

TEST(LdapResourceReader, PropsOrResourceWithTheirConversions) {
  // Numbers given as text are parsed, "+389" to 389, and text that is out of range or not a number
  // falls back to the defaults 636 and 10. A timeout of "0" is a valid value and is kept. The JSON
  // number 70000 is instead reduced to 16 bits: 70000 - 65536 = 4464.
  struct Case {
    const char* props;
    const char* resource;
    std::string host;
    std::uint16_t port;
    std::uint64_t timeout;
    bool verify;
  };
  const Case cases[] = {
      {R"({})", nullptr, "", 636, 10, true},
      {R"({"host":" h ","port":"+389","connectTimeout":"0"})", nullptr, "h", 389, 0, true},
      {R"({"port":"70000","connectTimeout":"soon"})", nullptr, "", 636, 10, true},
      {R"({"port":"-1","verifyCert":false})", nullptr, "", 636, 10, false},
      {R"({"verifyCert":"TRUE"})", nullptr, "", 636, 10, true},
      {R"({"verifyCert":"no"})", nullptr, "", 636, 10, false},
      // A resource object is the only source, even for members it lacks.
      {R"({"host":"from-props"})", R"({"port":70000,"connectTimeout":"7","verifyCert":"0"})", "", 4464, 7, false},
      {R"({"host":"from-props"})", R"({"host":"r","port":"x"})", "r", 636, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    auto r = read_from(c.props, c.resource);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->connect_timeout, c.timeout);
    EXPECT_EQ(r->verify_cert, c.verify);
  }
  auto bound = read_from(R"({"bindDN":"cn=a","password":"pw-in-props","baseDN":"dc=x","tlsMode":"starttls"})");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->bind_dn, "cn=a");
  EXPECT_EQ(bound->base_dn, "dc=x");
  // StartTLS begins on an unencrypted connection, so its URL has the ldap scheme. The port is the
  // default 636 whatever the mode, and an empty host is not an error at this stage.
  EXPECT_EQ(ldap_url(*bound), "ldap://:636");
  // Reading the settings also registers the password for masking, so later messages that contain
  // it are covered.
  EXPECT_EQ(secrets::mask_secrets("x pw-in-props"), "x ***");
}

TEST(LdapResourceReader, TlsSettingsNotUnderstoodAreRefused) {
  // Modes are matched exactly, including case. A misspelt mode is an error instead of a fallback,
  // since a fallback could silently change whether the connection is encrypted.
  for (const char* mode : {"LDAPS", "StartTLS", "tls"}) {
    auto r = read_from(fmt::format(R"({{"tlsMode":"{}"}})", mode).c_str());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("LDAP: tlsMode '{}' not recognised (use ldaps, starttls or none)", mode));
  }
  // Unlike a bad port or timeout, an unclear verifyCert does not fall back to its default.
  auto verify = read_from(R"({"verifyCert":"maybe"})");
  ASSERT_FALSE(verify.ok());
  EXPECT_EQ(verify.error(), "LDAP: verifyCert 'maybe' not recognised (use true or false)");
  // Three spellings of the same unencrypted mode, all giving an ldap URL.
  for (const char* plain : {"none", "plain", "ldap"}) {
    auto r = read_from(fmt::format(R"({{"tlsMode":"{}","host":"h","port":"389"}})", plain).c_str());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ldap_url(*r), "ldap://h:389");
  }
}

TEST(LdapFilterEscaping, SpecialCharactersBecomeHexPairs) {
  // The asterisk, both parentheses, the backslash and NUL are replaced by a backslash and two hex
  // digits, so a value cannot close its filter term or act as a wildcard. The equals sign and
  // multi-byte UTF-8 pass unchanged. The NUL case needs its explicit length of 5, or the string
  // would end after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"*", "\\2a"},
      {"a)(uid=*", "a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"zoë", "zoë"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_filter_value(in), out);
}

class LdapConnect : public engine::test::RuntimeFixture {
 protected:
  // A missing server fails the test instead of skipping it, and the fatal failure keeps the body
  // from running with empty settings. The CA override is held by pointer because its path is known
  // only here; it lasts as long as the fixture object.
  void SetUp() override {
    auto found = test::ldap_servers_from_env();
    if (!found) GTEST_FAIL() << "the LDAP test peer is not running: source scripts/test-services.sh start";
    servers_ = *found;
    ca_env_ = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", servers_.ca_file);
  }
  LdapResource resource(std::string host, std::string mode) const {
    LdapResource r;
    r.host = std::move(host);
    r.tls_mode = mode;
    // StartTLS shares the plain port, because the upgrade happens after connecting; only ldaps has
    // a port of its own.
    r.port = static_cast<std::uint16_t>(mode == "ldaps" ? servers_.ldaps_port : servers_.port);
    r.bind_dn = servers_.service_dn;
    r.password = servers_.service_password;
    r.connect_timeout = 5;
    return r;
  }
  // Unbinds after a successful open so that no test leaves a session behind, and reduces the
  // outcome to success or the error text.
  Result<void> open(LdapResource r) {
    auto opened = run(connect_ldap(std::move(r)));
    if (!opened) return make_error(opened.error());
    run(opened->unbind());
    return {};
  }

  test::LdapServers servers_;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env_;
};

TEST_F(LdapConnect, TlsModesWithTheCertificateChecked) {
  // The same server is reached under two names. With checking on, its address fails for ldaps and
  // starttls alike, and turning the check off lets it open. Mode "none" opens even with verify
  // set, as there is no certificate to check.
  struct Case {
    std::string host;
    std::string mode;
    bool verify;
    bool opens;
  };
  // The certificate names localhost, not the address.
  const Case cases[] = {
      {"localhost", "ldaps", true, true},  {"localhost", "starttls", true, true},
      {servers_.host, "ldaps", true, false}, {servers_.host, "starttls", true, false},
      {servers_.host, "ldaps", false, true}, {servers_.host, "none", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.mode);
    LdapResource r = resource(c.host, c.mode);
    r.verify_cert = c.verify;
    // Passes a copy, so r still holds the host, mode and port for building the expected message
    // below.
    auto opened = open(r);
    EXPECT_EQ(opened.ok(), c.opens) << (opened ? "" : opened.error());
    if (!opened) {
      EXPECT_THAT(opened.error(), StartsWith(fmt::format("LDAP: connection to {} failed — ", ldap_url(r))));
    }
  }
  // Without the test CA the server's certificate is not trusted.
  velmora::test::ScopedEnv no_ca("SSL_CERT_FILE", std::string("/etc/ssl/certs/ca-certificates.crt"));
  // This host and mode opened above with the test CA in place, so the trust store is what makes
  // the difference.
  EXPECT_FALSE(open(resource("localhost", "ldaps")).ok());
}

TEST_F(LdapConnect, BindAndConnectionFailuresSayWhich) {
  LdapResource wrong = resource(servers_.host, "none");
  wrong.password = "not-the-password";
  auto refused = open(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "LDAP: bind refused by the server — Invalid credentials (49)");

  // In LDAP a simple bind with a DN but no password can be accepted as an anonymous one, which
  // would look like a successful login. The client therefore refuses it with its own message.
  LdapResource empty = resource(servers_.host, "none");
  empty.password.clear();
  EXPECT_EQ(open(empty).error(), "LDAP: service account password empty (masked anonymous bind not allowed)");

  // Without a DN the anonymous bind is explicit and allowed, even though a password is still set.
  LdapResource anonymous = resource(servers_.host, "none");
  anonymous.bind_dn.clear();
  EXPECT_TRUE(open(anonymous).ok());

  LdapResource closed = resource(servers_.host, "none");
  closed.port = 1;
  closed.connect_timeout = 0;  // counted as one second
  auto unreachable = open(closed);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error(), StartsWith(fmt::format("LDAP: connection to ldap://{}:1 failed — Can't contact LDAP server", servers_.host)));

  // An IPv6 address without brackets makes an ambiguous URL. It must end in an ordinary connection
  // error that quotes the URL.
  LdapResource bad_url = resource("::1", "none");
  EXPECT_THAT(open(bad_url).error(), StartsWith("LDAP: connection to ldap://::1:"));
  EXPECT_THAT(refused.error() + unreachable.error(), ::testing::Not(HasSubstr("not-the-password")));
}

}  // namespace
}  // namespace velmora::connectors
