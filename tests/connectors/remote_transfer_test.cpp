// Download, upload, move and delete against the real servers, each over FTP, FTPS and SFTP.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/ftp_session.h"
#include "connectors/remote_download.h"
#include "connectors/remote_move.h"
#include "connectors/remote_protocol.h"
#include "connectors/remote_upload.h"
#include "connectors/remote_servers.h"

namespace velmora::connectors::test {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every TEST_P below runs once for each protocol, with the protocol's name as its parameter.
class RemoteTransfer : public RemoteServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    if (HasFatalFailure()) return;
    // Only the SFTP runs need the host key, but writing it in every run keeps the set-up the same.
    trust_sftp_host();
  }
  std::string protocol() const { return GetParam(); }
  // Takes a path relative to the test's folder and uploads with the protocol of the current run.
  Result<UploadOutcome> upload(const std::string& relative, std::string data, UploadOptions options) {
    return run(upload_remote_file(resource(protocol()), remote(relative), std::move(data), options));
  }
  // Keeps the permission bits and drops the file type: a regular file's 0100600 becomes 0600. A
  // missing file gives 0, since st starts zeroed.
  unsigned mode_of(const std::string& relative) const {
    struct stat st {};
    ::stat((std::filesystem::path(folder) / relative).c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_P(RemoteTransfer, DownloadsWholeFilesAndNamesAMissingOne) {
  // 3145745 bytes: too much for one small read, and the odd 17 at the end leaves a last piece that
  // is not a round block.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats only every 251 bytes, so a lost or swapped block of a power-of-two size
  // shows up. It runs through all values from 0 to 250, including NUL, CR and LF, so a transfer
  // that treats the data as text would be caught too.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  put_file("in/big.bin", big);
  auto got = run(download_remote_file(resource(protocol()), remote("in/big.bin")));
  ASSERT_TRUE(got.ok()) << got.error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(*got == big);

  auto missing = run(download_remote_file(resource(protocol()), remote("in/none.csv")));
  ASSERT_FALSE(missing.ok());
  // Status 2 is SFTP's "no such file". For FTP the whole reply of the server is expected.
  if (protocol() == "sftp")
    EXPECT_THAT(missing.error(), StartsWith("SFTP open '" + remote("in/none.csv") + "': [SFTP(2)] "));
  else
    EXPECT_EQ(missing.error(), "FTP retr '" + remote("in/none.csv") + "': Invalid response: [550] Failed to open file.");
}

TEST_P(RemoteTransfer, UploadsCreateFoldersReplaceAtomicallyAppendAndSetPermissions) {
  UploadOptions plain;
  // None of out, a and b exists yet, so this upload depends on the option.
  plain.create_dirs = true;
  auto first = upload("out/a/b/day.csv", "one\n", plain);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->bytes, 4u);
  EXPECT_EQ(read_file("out/a/b/day.csv"), "one\n");

  // An atomic upload writes to a temporary name beside the target and then renames it. It can
  // leave create_dirs off because the first upload made the folders.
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
  // In the default options create_dirs is off, so the error comes from the attempt to write the
  // file, and its wording differs by protocol.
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
  // archive exists but 2024 does not, so the move itself has to create the missing level.
  auto moved = run(move_remote_file(resource(protocol()), remote("in/a.csv"), remote("archive/2024/a.csv")));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_FALSE(exists("in/a.csv"));
  EXPECT_EQ(read_file("archive/2024/a.csv"), "a");

  auto deleted = run(delete_remote_file(resource(protocol()), remote("archive/2024/a.csv")));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(exists("archive/2024/a.csv"));
  // Deleting is not forgiving: a file that is already gone is an error and not a silent success.
  auto again = run(delete_remote_file(resource(protocol()), remote("archive/2024/a.csv")));
  ASSERT_FALSE(again.ok());
  // FTPS failures carry the prefix "FTP" as well, since both use the same commands.
  std::string prefix = protocol() == "sftp" ? "SFTP" : "FTP";
  EXPECT_THAT(again.error(), StartsWith(prefix + " delete '" + remote("archive/2024/a.csv") + "': "));

  auto missing = run(move_remote_file(resource(protocol()), remote("in/none"), remote("archive/x")));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith(prefix + " rename '" + remote("in/none") + "' → '" + remote("archive/x") + "': "));
}

// The test user's login folder is the served root, so a path relative to it reaches the test's
// folder as well.
TEST_P(RemoteTransfer, MovesToARelativeArchiveFolderBelowTheLoginFolder) {
  // Cuts off the root and the slash after it: with root "/srv" and folder "/srv/t12" this leaves
  // "t12".
  std::string base = folder.substr(servers.root.size() + 1);
  put_file("in/a.csv", "a");
  auto moved = run(move_remote_file(resource(protocol()), base + "/in/a.csv", base + "/archive/2024/a.csv"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_FALSE(exists("in/a.csv"));
  EXPECT_EQ(read_file("archive/2024/a.csv"), "a");
}

TEST_P(RemoteTransfer, AnAtomicUploadThatCannotReplaceItsTargetKeepsTheData) {
  put_file("out/day.csv/inside", "x");  // a folder holding a file: no rename replaces it
  UploadOptions atomic;
  atomic.atomic = true;
  // The data reaches the server under the temporary name, and only the final rename fails.
  auto r = upload("out/day.csv", "data", atomic);
  ASSERT_FALSE(r.ok());
  std::vector<std::string> names = names_in("out");
  // Sorted, the target comes before the temporary, because its name is a prefix of the other.
  ASSERT_EQ(names.size(), 2u) << r.error();
  EXPECT_EQ(names[0], "day.csv");
  EXPECT_THAT(names[1], MatchesRegex("day\\.csv\\.[0-9a-f]{16}\\.tmp"));
  // The temporary is kept on purpose: it holds the only uploaded copy, and the error below names
  // it so that it can be found.
  EXPECT_EQ(read_file("out/" + names[1]), "data");
  EXPECT_EQ(read_file("out/day.csv/inside"), "x");
  std::string prefix = protocol() == "sftp" ? "SFTP" : "FTP";
  EXPECT_THAT(r.error(), StartsWith(prefix + " rename '" + remote("out/" + names[1]) + "' → '" + remote("out/day.csv") + "': "));
}

TEST_P(RemoteTransfer, LineBreaksInPathsNeverReachTheServer) {
  if (protocol() == "sftp") GTEST_SKIP() << "SFTP paths are length-prefixed, not lines";
  put_file("keep.csv", "k");
  // FTP commands end at a line break. Sent as it stands, this path would turn one request into
  // two, the second deleting keep.csv.
  std::string sneaky = remote("x.csv") + "\r\nDELE " + remote("keep.csv");
  auto r = run(download_remote_file(resource(protocol()), sneaky));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FTP retr '" + sneaky + "': Invalid argument: CR, LF and NUL are not allowed in FTP commands");
  // The same path as the target of a move. Since keep.csv is still there afterwards, it was
  // neither deleted nor moved.
  auto moved = run(move_remote_file(resource(protocol()), remote("keep.csv"), sneaky));
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(exists("keep.csv"));
}

// These strings go straight into resource(), so they must be protocol names it knows.
INSTANTIATE_TEST_SUITE_P(Protocols, RemoteTransfer, ::testing::Values("ftp", "ftps", "sftp"));

TEST_F(RemoteServerTest, SftpProbeStopsAtTheFirstFreeNameInModeNew) {
  trust_sftp_host();
  put_file("p/f.csv", "12345");
  put_file("p/f_1.csv", "");
  put_file("p/f_2.csv", "");
  // The first three candidates exist and the last two do not, so the order decides where the probe
  // stops.
  std::vector<std::string> candidates{remote("p/f.csv"), remote("p/f_1.csv"), remote("p/f_2.csv"),
                                      remote("p/f_3.csv"), remote("p/f_4.csv")};
  auto r = run(probe_sftp_paths(resource("sftp"), candidates, "new"));
  ASSERT_TRUE(r.ok()) << r.error();
  // A size of 0 is an existing empty file, while no size means a free name. Mode "new" ends with
  // f_3, the first free one, and f_4 does not appear.
  ProbeResult expected{{remote("p/f.csv"), 5}, {remote("p/f_1.csv"), 0}, {remote("p/f_2.csv"), 0},
                       {remote("p/f_3.csv"), std::nullopt}};
  EXPECT_EQ(*r, expected);
  // In mode "overwrite" a free name does not end the probe, so all five come back.
  auto all = run(probe_sftp_paths(resource("sftp"), candidates, "overwrite"));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), 5u);
}

// The SFTP server will not rename onto an existing file. The archived file makes way only when
// that is what stood in the way; any other failure leaves both files as they were.
TEST_F(RemoteServerTest, SftpMoveReplacesAnArchivedFileOnlyWhenItWasInTheWay) {
  trust_sftp_host();
  auto move = [&](const std::string& from, const std::string& to) {
    return run(move_remote_file(resource("sftp"), remote(from), remote(to)));
  };
  put_file("in/x.csv", "second");
  put_file("archive/x.csv", "first");
  auto replaced = move("in/x.csv", "archive/x.csv");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file("archive/x.csv"), "second");
  EXPECT_FALSE(exists("in/x.csv"));
  // The old archived file must not linger under another name after it has made way.
  EXPECT_EQ(names_in("archive"), std::vector<std::string>{"x.csv"});

  // The source's folder is read-only: the source cannot leave it.
  put_file("in/x.csv", "third");
  // Renaming a file out of a folder needs write permission on that folder, and that is the one
  // right missing here.
  std::filesystem::permissions(folder + "/in", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto refused = move("in/x.csv", "archive/x.csv");
  // Restored before the first ASSERT, which would otherwise leave the test with the folder still
  // read-only.
  std::filesystem::permissions(folder + "/in", std::filesystem::perms::owner_all);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("SFTP rename '" + remote("in/x.csv") + "' → '" + remote("archive/x.csv") + "': [SFTP("));
  // An archived file stood at the target in this case as well, so it must survive a move that
  // fails for another reason.
  EXPECT_EQ(read_file("archive/x.csv"), "second");
  EXPECT_EQ(read_file("in/x.csv"), "third");
  EXPECT_EQ(names_in("archive"), std::vector<std::string>{"x.csv"});

  // Without a source there is nothing to put in the archived file's place, so it has to stay.
  auto missing = move("in/none.csv", "archive/x.csv");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("SFTP rename '" + remote("in/none.csv") + "' → '" + remote("archive/x.csv") + "': [SFTP("));
  EXPECT_EQ(read_file("archive/x.csv"), "second");
}

// The FTPS peer requires every protected data connection to resume the control connection's
// TLS session, as servers commonly do.
TEST_F(RemoteServerTest, EveryFtpsDataConnectionOfASessionResumesItsTlsSession) {
  put_file("d/a.csv", "a");
  auto session = open_ftp_session(resource("ftps"));
  ASSERT_TRUE(session.ok()) << session.error();
  // One session is used throughout, and each listing needs a new data connection. Repeating it
  // shows that resumption works beyond the first.
  for (int i = 0; i < 3; ++i) {
    auto lines = session->list_lines("LIST", remote("d"));
    ASSERT_TRUE(lines.ok()) << "listing " << i << ": " << lines.error();
    EXPECT_EQ(lines->size(), 1u);
  }
  auto stored = session->put("STOR", remote("d/b.csv"), "bb");
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The data connection is read to its end before finish_transfer, which completes the command on
  // the control connection. The upload above goes through put, which does both parts in one call.
  auto data = session->open_data("RETR", remote("d/b.csv"));
  ASSERT_TRUE(data.ok()) << data.error();
  auto bytes = read_to_end(*data);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, "bb");
  EXPECT_TRUE(session->finish_transfer().ok());
  // The session is moved into the closing call and must not be used afterwards.
  close_ftp_session(std::move(*session));
}

TEST(RemoteTemporaryName, IsFreshEveryTime) {
  // The temporary name only adds to the target's path, so the file lies in the same folder and the
  // final rename does not cross folders. The sixteen hex digits change from call to call, even for
  // the same target.
  std::string a = remote_temporary_name("/out/day.csv");
  EXPECT_THAT(a, MatchesRegex("/out/day\\.csv\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_NE(a, remote_temporary_name("/out/day.csv"));
}

}  // namespace
}  // namespace velmora::connectors::test
