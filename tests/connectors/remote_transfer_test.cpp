// Download, upload, move and delete against the real servers, each over FTP, FTPS and SFTP.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/remote_download.h"
#include "connectors/remote_move.h"
#include "connectors/remote_upload.h"
#include "connectors/remote_servers.h"

namespace velmora::connectors::test {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RemoteTransfer : public RemoteServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    if (HasFatalFailure()) return;
    trust_sftp_host();
  }
  std::string protocol() const { return GetParam(); }
  Result<UploadOutcome> upload(const std::string& relative, std::string data, UploadOptions options) {
    return run(upload_remote_file(resource(protocol()), remote(relative), std::move(data), options));
  }
  std::vector<std::string> names_in(const std::string& relative) const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder) / relative))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  unsigned mode_of(const std::string& relative) const {
    struct stat st {};
    ::stat((std::filesystem::path(folder) / relative).c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_P(RemoteTransfer, DownloadsWholeFilesAndNamesAMissingOne) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  put_file("in/big.bin", big);
  auto got = run(download_remote_file(resource(protocol()), remote("in/big.bin")));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(*got == big);

  auto missing = run(download_remote_file(resource(protocol()), remote("in/none.csv")));
  ASSERT_FALSE(missing.ok());
  if (protocol() == "sftp")
    EXPECT_THAT(missing.error(), StartsWith("SFTP open '" + remote("in/none.csv") + "': [SFTP(2)] "));
  else
    EXPECT_EQ(missing.error(), "FTP retr '" + remote("in/none.csv") + "': Invalid response: [550] Failed to open file.");
}

TEST_P(RemoteTransfer, UploadsCreateFoldersReplaceAtomicallyAppendAndSetPermissions) {
  UploadOptions plain;
  plain.create_dirs = true;
  auto first = upload("out/a/b/day.csv", "one\n", plain);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->bytes, 4u);
  EXPECT_EQ(read_file("out/a/b/day.csv"), "one\n");

  UploadOptions atomic;
  atomic.atomic = true;
  atomic.permissions = 0600;
  auto replaced = upload("out/a/b/day.csv", "two\n", atomic);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_THAT(replaced->warnings, IsEmpty());
  EXPECT_EQ(read_file("out/a/b/day.csv"), "two\n");
  EXPECT_EQ(names_in("out/a/b"), std::vector<std::string>{"day.csv"});  // no temporary left behind
  EXPECT_EQ(mode_of("out/a/b/day.csv"), 0600u);

  // Appending (atomic is then ignored) adds to the file, and creates one that is missing.
  UploadOptions append;
  append.append = true;
  append.atomic = true;
  auto appended = upload("out/a/b/day.csv", "three\n", append);
  ASSERT_TRUE(appended.ok()) << appended.error();
  EXPECT_EQ(read_file("out/a/b/day.csv"), "two\nthree\n");
  auto fresh = upload("out/a/b/new.csv", "x", append);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(read_file("out/a/b/new.csv"), "x");
  EXPECT_EQ(names_in("out/a/b"), (std::vector<std::string>{"day.csv", "new.csv"}));
}

TEST_P(RemoteTransfer, UploadIntoAMissingFolderFailsWithoutCreateDirs) {
  auto r = upload("nowhere/f.csv", "x", UploadOptions{});
  ASSERT_FALSE(r.ok());
  if (protocol() == "sftp")
    EXPECT_THAT(r.error(), StartsWith("SFTP create '" + remote("nowhere/f.csv") + "': [SFTP("));
  else
    EXPECT_THAT(r.error(), StartsWith("FTP put '" + remote("nowhere/f.csv") + "': Invalid response: [553] "));
}

TEST_P(RemoteTransfer, MovesCreateTheTargetFoldersAndDeletesNameMissingFiles) {
  put_file("in/a.csv", "a");
  make_dir("archive");
  auto moved = run(move_remote_file(resource(protocol()), remote("in/a.csv"), remote("archive/2024/a.csv")));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_FALSE(exists("in/a.csv"));
  EXPECT_EQ(read_file("archive/2024/a.csv"), "a");

  auto deleted = run(delete_remote_file(resource(protocol()), remote("archive/2024/a.csv")));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(exists("archive/2024/a.csv"));
  auto again = run(delete_remote_file(resource(protocol()), remote("archive/2024/a.csv")));
  ASSERT_FALSE(again.ok());
  std::string prefix = protocol() == "sftp" ? "SFTP" : "FTP";
  EXPECT_THAT(again.error(), StartsWith(prefix + " delete '" + remote("archive/2024/a.csv") + "': "));

  auto missing = run(move_remote_file(resource(protocol()), remote("in/none"), remote("archive/x")));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith(prefix + " rename '" + remote("in/none") + "' → '" + remote("archive/x") + "': "));
}

TEST_P(RemoteTransfer, LineBreaksInPathsNeverReachTheServer) {
  if (protocol() == "sftp") GTEST_SKIP() << "SFTP paths are length-prefixed, not lines";
  put_file("keep.csv", "k");
  std::string sneaky = remote("x.csv") + "\r\nDELE " + remote("keep.csv");
  auto r = run(download_remote_file(resource(protocol()), sneaky));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FTP retr '" + sneaky + "': Invalid argument: CR, LF and NUL are not allowed in FTP commands");
  auto moved = run(move_remote_file(resource(protocol()), remote("keep.csv"), sneaky));
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(exists("keep.csv"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, RemoteTransfer, ::testing::Values("ftp", "ftps", "sftp"));

TEST_F(RemoteServerTest, SftpProbeStopsAtTheFirstFreeNameInModeNew) {
  trust_sftp_host();
  put_file("p/f.csv", "12345");
  put_file("p/f_1.csv", "");
  put_file("p/f_2.csv", "");
  std::vector<std::string> candidates{remote("p/f.csv"), remote("p/f_1.csv"), remote("p/f_2.csv"),
                                      remote("p/f_3.csv"), remote("p/f_4.csv")};
  auto r = run(probe_sftp_paths(resource("sftp"), candidates, "new"));
  ASSERT_TRUE(r.ok()) << r.error();
  ProbeResult expected{{remote("p/f.csv"), 5}, {remote("p/f_1.csv"), 0}, {remote("p/f_2.csv"), 0},
                       {remote("p/f_3.csv"), std::nullopt}};
  EXPECT_EQ(*r, expected);
  auto all = run(probe_sftp_paths(resource("sftp"), candidates, "overwrite"));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), 5u);
}

TEST(UploadTemporaryName, IsFreshEveryTime) {
  std::string a = upload_temporary_name("/out/day.csv");
  EXPECT_THAT(a, MatchesRegex("/out/day\\.csv\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_NE(a, upload_temporary_name("/out/day.csv"));
}

}  // namespace
}  // namespace velmora::connectors::test
