/*
 * Checks how a node's "resource" object becomes an FtpResource, and how the protocol text in it is
 * then accepted or refused. The reader tests go through read(), which wraps a JSON text in a node
 * envelope and parses it as a plan would. The dispatch test sets the protocol directly, so it sees
 * text that the reader would have trimmed.
 */
#include "connectors/ftp_resource.h"

#include <gtest/gtest.h>

#include "base/secrets.h"
#include "connectors/remote_protocol.h"

namespace velmora::connectors {
namespace {

FtpResource read(const char* resource_json) {
  json::Json envelope = json::Json::object();
  // With nullptr the envelope has no "resource" member at all, which differs from an empty object.
  if (resource_json) envelope["resource"] = json::Json::parse(resource_json);
  auto spec = plan::read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return read_ftp_resource(*spec);
}

TEST(FtpResourceReader, DefaultsForMissingOrUnreadableMembers) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* empty : {static_cast<const char*>(nullptr), "{}", "[]", "\"x\""}) {
    FtpResource r = read(empty);
    EXPECT_EQ(r.protocol, "sftp");
    EXPECT_EQ(r.host, "localhost");
    EXPECT_EQ(r.port, 22);
    EXPECT_EQ(r.user, "");
    EXPECT_FALSE(r.password.has_value());
    EXPECT_FALSE(r.key_path.has_value());
    EXPECT_EQ(r.auth_type, "password");
    EXPECT_EQ(r.connect_timeout, 30u);
  }
}

TEST(FtpResourceReader, PortsFollowTheProtocolAndKeepTheLowSixteenBits) {
  struct Case {
    const char* json;
    std::uint16_t port;
  };
  // The default port depends on the trimmed, case-sensitive protocol: "  ftp " gives 21 but "FTP"
  // gives 22. A negative, fractional or non-numeric port falls back to that default. A port that
  // is too large wraps instead: 70000 - 65536 = 4464.
  const Case cases[] = {
      {R"({"protocol":"ftps"})", 21},           {R"({"protocol":"  ftp "})", 21},
      {R"({"protocol":"FTP"})", 22},            {R"({"protocol":"ftp","port":"2222"})", 2222},
      {R"({"protocol":"ftp","port":"+21"})", 21}, {R"({"protocol":"ftp","port":-1})", 21},
      {R"({"protocol":"ftp","port":21.5})", 21}, {R"({"protocol":"sftp","port":"abc"})", 22},
      {R"({"port":70000})", 4464},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json).port, c.port) << c.json;
}

TEST(FtpResourceReader, TextMembersAreTrimmedAndBlankMeansAbsent) {
  FtpResource r = read(R"({"user":"","username":" bob ","password":"   ","keyPath":" /k ","host":" h ",
                           "authType":"key","connectTimeout":"45"})");
  EXPECT_EQ(r.user, "bob");
  EXPECT_FALSE(r.password.has_value());
  EXPECT_EQ(r.key_path, "/k");
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.auth_type, "key");
  EXPECT_EQ(r.connect_timeout, 45u);
  EXPECT_EQ(read(R"({"user":"ann","username":"bob"})").user, "ann");
  // Zero is a value of its own here and is not replaced by the default of 30.
  EXPECT_EQ(read(R"({"connectTimeout":0})").connect_timeout, 0u);
}

TEST(FtpResourceReader, APasswordIsMaskedInLaterMessages) {
  FtpResource r = read(R"({"password":"s3cr3t-ftp-pw"})");
  EXPECT_EQ(r.password, "s3cr3t-ftp-pw");
  // Reading the resource is enough to register the password; the test makes no registration call
  // itself.
  EXPECT_EQ(secrets::mask_secrets("login with s3cr3t-ftp-pw failed"), "login with *** failed");
}

TEST(RemoteProtocolDispatch, ComparesExactly) {
  FtpResource r;
  for (const char* ok : {"ftp", "ftps", "sftp"}) {
    r.protocol = ok;
    EXPECT_TRUE(remote_protocol(r).ok()) << ok;
  }
  for (const char* bad : {"FTP", "Sftp", " ftp", "scp", ""}) {
    r.protocol = bad;
    auto p = remote_protocol(r);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), fmt::format("Protocol '{}' not supported", bad));
  }
}

}  // namespace
}  // namespace velmora::connectors
