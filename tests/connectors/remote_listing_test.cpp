/*
 * Lists folders on the real servers through list_remote_files and compares the result with a tree
 * the fixture wrote straight to disk. SetUp lays out that tree in the test's own folder; list()
 * then builds the settings for a protocol, runs the coroutine to its end and returns its Result.
 * The tests cover filtering, recursion and its depth limit, unreadable folders, odd names and the
 * wording of failures. Tests that list over SFTP call trust_sftp_host first, so that the host key
 * is known.
 */
#include "connectors/remote_listing.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/remote_servers.h"

namespace velmora::connectors::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Flattens entries into comparable text: a directory gets a trailing slash, so "in/dir.csv/"
// cannot pass for a file. Sorting makes the comparison independent of the order in which a server
// lists.
std::vector<std::string> paths_of(std::vector<RemoteFileEntry> entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.path + (e.is_dir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

class RemoteListing : public RemoteServerTest {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function. Without this check folder would
    // still be empty and the files would land below the working directory.
    if (HasFatalFailure()) return;
    put_file("in/a.csv", "1,2\n");
    put_file("in/b.txt", "hello");
    put_file("in/sub/c.csv", "x");
    put_file("in/sub/deeper/d.csv", "y");
    // A directory named like a file, to show that a pattern looks at the name and not at the kind.
    make_dir("in/dir.csv");
  }
  // No pattern means that nothing is filtered out.
  Result<std::vector<RemoteFileEntry>> list(const std::string& protocol, const std::string& dir,
                                            std::optional<std::string> pattern, bool recursive) {
    return run(list_remote_files(resource(protocol), dir, std::move(pattern), recursive));
  }
};

TEST_F(RemoteListing, EveryProtocolListsTheSameTree) {
  trust_sftp_host();
  for (std::string protocol : {"ftp", "ftps", "sftp"}) {
    SCOPED_TRACE(protocol);
    // The trailing slash must not be doubled in the returned paths. The recursive listing below
    // starts from the same folder without one.
    auto flat = list(protocol, remote("in/"), std::nullopt, false);
    ASSERT_TRUE(flat.ok()) << flat.error();
    EXPECT_EQ(paths_of(*flat), (std::vector<std::string>{remote("in/a.csv"), remote("in/b.txt"),
                                                         remote("in/dir.csv/"), remote("in/sub/")}));
    auto a = std::find_if(flat->begin(), flat->end(), [](auto& e) { return e.name == "a.csv"; });
    ASSERT_NE(a, flat->end());
    // "1,2\n" is four bytes long.
    EXPECT_EQ(a->size, 4u);
    ASSERT_TRUE(a->modified_at.has_value());
    EXPECT_THAT(*a->modified_at, testing::EndsWith("+00:00"));

    // A pattern filters names only; every directory is still entered, and a directory whose
    // name matches is returned as such.
    auto csv = list(protocol, remote("in"), "*.csv", true);
    ASSERT_TRUE(csv.ok()) << csv.error();
    EXPECT_EQ(paths_of(*csv), (std::vector<std::string>{remote("in/a.csv"), remote("in/dir.csv/"),
                                                        remote("in/sub/c.csv"), remote("in/sub/deeper/d.csv")}));
  }
}

TEST_F(RemoteListing, AMissingStartDirectoryFailsButAnUnreadableSubdirectoryIsSkipped) {
  // (vsftpd answers LIST of a missing folder with an empty listing; the FTP failure is shown
  // with the scripted server.)
  trust_sftp_host();
  auto sftp = list("sftp", remote("nope"), std::nullopt, false);
  ASSERT_FALSE(sftp.ok());
  EXPECT_THAT(sftp.error(), StartsWith("SFTP readdir '" + remote("nope") + "': [SFTP("));

  // With no permission bits left the server's user cannot read in/sub, so both c.csv and the
  // deeper folder drop out of the result, yet the listing as a whole succeeds.
  std::filesystem::permissions(folder + "/in/sub", std::filesystem::perms::none);
  for (std::string protocol : {"ftp", "sftp"}) {
    auto tree = list(protocol, remote("in"), "*.csv", true);
    ASSERT_TRUE(tree.ok()) << tree.error();
    EXPECT_EQ(paths_of(*tree), (std::vector<std::string>{remote("in/a.csv"), remote("in/dir.csv/")}));
  }
  // The rights come back so that the clean-up after the test can enter the folder.
  std::filesystem::permissions(folder + "/in/sub", std::filesystem::perms::owner_all);
}

TEST_F(RemoteListing, ANameThatIsNotUtf8FailsAnSftpListingButNotAnFtpOne) {
  trust_sftp_host();
  // The byte e9 opens a three-byte sequence in UTF-8, but a plain "." follows it, so the name
  // cannot be decoded. The SFTP error spells the byte out as \xe9, while FTP returns the name byte
  // for byte.
  put_file("latin/caf\xe9.csv", "x");
  auto sftp = list("sftp", remote("latin"), std::nullopt, false);
  ASSERT_FALSE(sftp.ok());
  EXPECT_EQ(sftp.error(), "SFTP readdir '" + remote("latin") + "': the name \"caf\\xe9.csv\" is not valid UTF-8");
  auto ftp = list("ftp", remote("latin"), std::nullopt, false);
  ASSERT_TRUE(ftp.ok()) << ftp.error();
  ASSERT_EQ(ftp->size(), 1u);
  EXPECT_EQ((*ftp)[0].name, "caf\xe9.csv");
}

TEST_F(RemoteListing, DepthStopsThirtyTwoLevelsBelowTheStart) {
  std::string rel = "deep";
  // Builds a chain of 40 nested folders with one empty f in each; deep itself holds none.
  for (int level = 1; level <= 40; ++level) {
    rel += "/l" + std::to_string(level);
    put_file(rel + "/f", "");
  }
  // The pattern "f" keeps the folders l1, l2 and so on out of the count. Levels 33 to 40 are left
  // out without an error.
  auto tree = list("ftp", remote("deep"), "f", true);
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->size(), 32u);  // directories at levels 1..32 below the start hold one f each
}

TEST_F(RemoteListing, UnknownProtocolIsRefusedBeforeAnyConnection) {
  // Protocol names are matched in lower case only.
  auto r = list("FTP", "/", std::nullopt, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Protocol 'FTP' not supported");
}

TEST_F(RemoteListing, FtpLoginAndTlsFailuresNameTheirStep) {
  FtpResource bad = resource("ftp");
  bad.password = "wrong";
  auto login = run(list_remote_files(bad, remote("in"), std::nullopt, false));
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(), "FTP login: Invalid response: [530] Login incorrect.");

  // The certificate names "localhost" only: reached by IP address the host-name check fails.
  FtpResource by_ip = resource("ftps");
  // resource() picks "localhost" for FTPS, so the address has to be put in by hand.
  by_ip.host = servers.host;
  auto tls = run(list_remote_files(by_ip, remote("in"), std::nullopt, false));
  ASSERT_FALSE(tls.ok());
  EXPECT_THAT(tls.error(), StartsWith(fmt::format("FTPS (AUTH TLS) with {}:{}: Secure error: ", servers.host,
                                                  servers.ftp_port)));

  // A short connect time-out changes nothing for FTP; a closed port fails at connect.
  FtpResource closed = resource("ftp");
  closed.port = 1;
  closed.connect_timeout = 0;
  auto refused = run(list_remote_files(closed, "/", std::nullopt, false));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith(fmt::format("FTP connection to {}:1: Connection error: ", servers.host)));
}

}  // namespace
}  // namespace velmora::connectors::test
