/*
 * Opens sessions to the test sshd and checks the steps in the order a connection meets them:
 * address, host key, then login. Tests that must get past the host-key check write known_hosts
 * under the test's home folder or call trust_sftp_host before they open a session. The helpers
 * build file entries and expected messages from the same host, port and path, so both follow the
 * port the service runs on. Messages are compared whole where the text is fixed, and by their
 * start where the system or the SSH library supplies the end.
 */
#include "connectors/ssh_session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "connectors/remote_servers.h"

namespace velmora::connectors::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SshSessions : public RemoteServerTest {
 protected:
  // Drops the host name, which ends at the first space, and keeps the key type and the key. Tests
  // use it to put the server's real key under another name.
  std::string key_part() const { return servers.known_hosts_line.substr(servers.known_hosts_line.find(' ') + 1); }
  std::string bracketed() const { return fmt::format("[{}]:{}", servers.host, servers.sftp_port); }
  std::string known_hosts_path() const { return (home.path() / ".ssh" / "known_hosts").string(); }
  // Replaces the whole file on each call, so a test that wants to keep earlier lines must pass
  // them again.
  void write_known_hosts(const std::string& content) const {
    std::filesystem::create_directories(home.path() / ".ssh");
    std::ofstream(home.path() / ".ssh" / "known_hosts") << content;
  }
  Result<SshSession> open() { return open_ssh_session(resource("sftp")); }
  std::string not_known() const {
    return fmt::format("SSH: host {0}:{1} is not in {2} — check its fingerprint with the server's administrator, "
                       "then record it (ssh-keyscan -p {1} {0} >> known_hosts)",
                       servers.host, servers.sftp_port, known_hosts_path());
  }
};

// known_hosts is only read: an unknown host is refused and never recorded, whether the file is
// missing or names other hosts only.
TEST_F(SshSessions, AnUnknownHostIsRefusedAndNeverRecorded) {
  auto missing = open();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), not_known());
  EXPECT_FALSE(std::filesystem::exists(known_hosts_path()));

  // The other host carries this server's real key, so a check that compared keys without names
  // would wrongly accept it.
  const std::string others = "[example.org]:2222 " + key_part() + "\n";
  write_known_hosts(others);
  auto unknown = open();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), not_known());
  EXPECT_EQ(known_hosts(), others);

  // The matching entry comes second, so the search has to go on after a line for another host.
  write_known_hosts(others + servers.known_hosts_line + "\n");
  auto known = open();
  EXPECT_TRUE(known.ok()) << known.error();
  EXPECT_EQ(known_hosts(), others + servers.known_hosts_line + "\n");
}

TEST_F(SshSessions, AChangedKeyIsRefused) {
  // The name matches and the key does not, which must give the mismatch message and not the one
  // for an unknown host.
  const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZm";
  write_known_hosts(bracketed() + " " + other + "\n");
  auto r = open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("SSH: the host key of {}:{} does NOT match the one in {} — possible "
                                   "man-in-the-middle, connection refused",
                                   servers.host, servers.sftp_port, known_hosts_path()));
  // The refused key is not written over the recorded one.
  EXPECT_EQ(known_hosts(), bracketed() + " " + other + "\n");
}

TEST_F(SshSessions, PlainAndHashedNamesMatchToo) {
  // An entry without brackets or port is accepted although the server listens on another port than
  // 22.
  write_known_hosts(servers.host + " " + key_part() + "\n");
  auto plain = open();
  EXPECT_TRUE(plain.ok()) << plain.error();

  unsigned char salt[20];
  // A fixed salt (1, 8, 15 and so on up to 134) makes the hashed entry the same on every run.
  for (int i = 0; i < 20; ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
  std::string name = bracketed();
  unsigned char mac[20];
  unsigned int mac_len = 0;
  // A hashed entry stores the HMAC-SHA1 of the host name with the salt as key, both in base64
  // after the mark |1|. The hashed name is the bracketed form, port included; hashing the bare
  // host would give another value.
  HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &mac_len);
  std::string hashed = "|1|" + base64::encode(std::string_view(reinterpret_cast<char*>(salt), 20)) + "|" +
                       base64::encode(std::string_view(reinterpret_cast<char*>(mac), mac_len));
  // The comment line in front must be skipped, not taken for an entry that ends the search.
  write_known_hosts("# comment\n" + hashed + " " + key_part() + "\n");
  auto h = open();
  EXPECT_TRUE(h.ok()) << h.error();
}

TEST_F(SshSessions, HomeFolderComesFromHomeElseUserProfile) {
  // A second folder holds the valid entry, so a session that opens proves the file was found
  // through USERPROFILE.
  velmora::test::TempDir profile;
  std::filesystem::create_directories(profile.path() / ".ssh");
  std::ofstream(profile.path() / ".ssh" / "known_hosts") << servers.known_hosts_line << "\n";
  {
    // The inner block ends before the next pair of variables is set, so the two sets of overrides
    // do not overlap.
    velmora::test::ScopedEnv no_home("HOME", std::nullopt);
    velmora::test::ScopedEnv up("USERPROFILE", profile.str());
    auto r = open();
    EXPECT_TRUE(r.ok()) << r.error();
  }
  velmora::test::ScopedEnv no_home("HOME", std::nullopt);
  velmora::test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  auto r = open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SSH: home folder not found, cannot read known_hosts");
}

TEST_F(SshSessions, AuthenticationByPasswordOrKey) {
  trust_sftp_host();
  // One resource is changed step by step, so a later case depends on the fields set before it.
  FtpResource r = resource("sftp");
  r.password = "wrong";
  auto bad = open_ssh_session(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("SSH password auth failed: [Session("));

  r.auth_type = "key";
  // With the password gone as well, the missing key path is reported before any login is tried.
  r.password.reset();
  auto missing = open_ssh_session(r);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "keyPath not specified");

  r.key_path = servers.key_file;
  auto key = open_ssh_session(r);
  EXPECT_TRUE(key.ok()) << key.error();

  // The password doubles as the passphrase of an encrypted key.
  r.key_path = servers.key_passphrase_file;
  r.password = servers.password;
  auto pass = open_ssh_session(r);
  EXPECT_TRUE(pass.ok()) << pass.error();
  r.password = "not it";
  auto wrong = open_ssh_session(r);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), StartsWith("SSH key auth failed: "));

  // Any other auth type, "Key" included, is password authentication.
  r.auth_type = "Key";
  // The key path still names the encrypted key, yet the login succeeds with the password, so the
  // path is not used in this mode.
  r.password = servers.password;
  auto capital = open_ssh_session(r);
  EXPECT_TRUE(capital.ok()) << capital.error();
}

TEST_F(SshSessions, ConnectionFailuresNameTheAddress) {
  FtpResource r = resource("sftp");
  // No known_hosts is written here, because these failures come before a host key is seen. Port 1
  // is expected to have no listener.
  r.port = 1;
  auto refused = open_ssh_session(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith(fmt::format("TCP connection failed to {}:1: ", servers.host)));
  // The top-level name "invalid" is reserved and never resolves. Port 1 stays set from the case
  // above, hence the :1 in the expected text.
  r.host = "no-such-host.invalid";
  auto dns = open_ssh_session(r);
  ASSERT_FALSE(dns.ok());
  EXPECT_THAT(dns.error(), StartsWith("DNS resolution failed for 'no-such-host.invalid:1': "));
}

}  // namespace
}  // namespace velmora::connectors::test
