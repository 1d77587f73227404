// Exact FTP command sequences and failure replies, against a scripted server.
#include "connectors/ftp_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/remote_download.h"
#include "connectors/remote_listing.h"
#include "connectors/remote_move.h"
#include "connectors/remote_upload.h"
#include "connectors/scripted_ftp_server.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace velmora::connectors::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A well-behaved server whose replies a test can override by command line, or by verb for
// every line starting with it.
class FtpScript : public ::testing::Test {
 protected:
  // Standing replies, keyed by a whole command line or by its verb alone. "<greeting>" is the key
  // for what the server says on connecting. The defaults let a session run through, so a test
  // states just the replies it wants to differ.
  std::map<std::string, std::string> replies{
      {"<greeting>", "220 scripted\r\n"}, {"USER", "331 password please\r\n"}, {"PASS", "230 in\r\n"},
      {"TYPE", "200 binary\r\n"},         {"QUIT", "221 bye\r\n"},             {"MKD", "257 made\r\n"},
      {"RNFR", "350 ready\r\n"},          {"RNTO", "250 renamed\r\n"},         {"DELE", "250 deleted\r\n"},
      {"STOR", "150 go\r\n"},             {"APPE", "150 go\r\n"},              {"RETR", "150 go\r\n"},
      {"MLSD", "150 go\r\n"},             {"LIST", "150 go\r\n"},              {"SITE", "200 done\r\n"},
  };
  // One-time replies, queued per exact command line and consulted before the standing ones. A verb
  // alone does not match here unless it is the whole line.
  std::map<std::string, std::vector<std::string>> first_replies;
  // Picks the reply from the most specific source to the least: a queued one-time reply, the whole
  // line, the verb, then 502. With "MLSD /in" set to 500, that folder is refused while "MLSD
  // /other" still gets the "MLSD" reply.
  ScriptedFtpServer server{[this](const std::string& line) {
    std::lock_guard lock(mutex);
    if (auto it = first_replies.find(line); it != first_replies.end() && !it->second.empty()) {
      std::string r = it->second.front();
      // Removing the used reply lets the next identical command reach the standing replies.
      it->second.erase(it->second.begin());
      return r;
    }
    if (auto it = replies.find(line); it != replies.end()) return it->second;
    // A command without an argument has no space, so find gives npos and the whole line, such as
    // "QUIT", is the verb.
    std::string verb = line.substr(0, line.find(' '));
    if (auto it = replies.find(verb); it != replies.end()) return it->second;
    return std::string("502 not scripted\r\n");
  }};
  std::mutex mutex;
  runtime::Runtime rt{2};

  // Replaces a standing reply for the rest of the test, later sessions included. A test with
  // several failures must therefore restore one step before it can reach the next. The lock is the
  // one the reply callback holds while it reads the map.
  void reply(const std::string& key, const std::string& text) {
    std::lock_guard lock(mutex);
    replies[key] = text;
  }
  // A reply for the next time only.
  void once(const std::string& line, const std::string& text) {
    std::lock_guard lock(mutex);
    first_replies[line].push_back(text);
  }
  // A plain "ftp" resource aimed at this fixture's server, whose port is known at run time. Tests
  // change the returned copy to vary the protocol or password.
  FtpResource resource() const {
    FtpResource r;
    r.protocol = "ftp";
    r.host = "127.0.0.1";
    r.port = server.port();
    r.user = "u";
    r.password = "p";
    return r;
  }
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime::block_on(rt, std::move(body));
  }
  // The commands after the login and TYPE I.
  std::vector<std::string> after_login() const {
    // Cuts at the first "TYPE I" since the server started. After a second session the result would
    // also hold that session's login, so such tests note the command count beforehand and slice
    // from there. Without any "TYPE I" the full record is returned, which leaves the login visible
    // in a failed match.
    auto all = server.commands();
    auto it = std::find(all.begin(), all.end(), "TYPE I");
    return it == all.end() ? all : std::vector<std::string>(it + 1, all.end());
  }
};

TEST_F(FtpScript, LoginSendsPassOnlyWhenAskedAndAnEmptyOneWhenThereIsNone) {
  FtpResource r = resource();
  r.password.reset();
  auto session = open_ftp_session(r);
  ASSERT_TRUE(session.ok()) << session.error();
  close_ftp_session(std::move(*session));
  // Without a password the command is still sent when the server asks with 331, with an empty
  // argument: "PASS " and its trailing space.
  EXPECT_THAT(server.commands(), ElementsAre("USER u", "PASS ", "TYPE I", "QUIT"));

  reply("USER", "230 no password needed\r\n");
  auto direct = open_ftp_session(resource());
  ASSERT_TRUE(direct.ok()) << direct.error();
  std::vector<std::string> all = server.commands();
  // The first four commands belong to the first session. This one answers USER with 230, so PASS
  // is skipped, and the session is still open, so no QUIT is expected.
  EXPECT_THAT(std::vector<std::string>(all.begin() + 4, all.end()), ElementsAre("USER u", "TYPE I"));
}

// Fails one opening step at a time, in the order of the protocol: greeting, login, transfer type,
// then TLS. A message about a later step also shows that the earlier ones were passed.
TEST_F(FtpScript, EachOpeningStepHasItsMessage) {
  std::string address = fmt::format("127.0.0.1:{}", server.port());
  reply("<greeting>", "421 too busy\r\n");
  auto greeting = open_ftp_session(resource());
  ASSERT_FALSE(greeting.ok());
  EXPECT_EQ(greeting.error(), "FTP connection to " + address + ": Invalid response: [421] too busy");

  reply("<greeting>", "hello there\r\n");
  auto syntax = open_ftp_session(resource());
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error(), "FTP connection to " + address + ": Response contains an invalid syntax");

  // A valid greeting again, now spread over several lines. Getting as far as the PASS refusal
  // shows that the inner line " second line" was not taken for a reply of its own.
  reply("<greeting>", "220-multi\r\n second line\r\n220 end\r\n");
  reply("PASS", "530 Login incorrect.\r\n");
  auto login = open_ftp_session(resource());
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(), "FTP login: Invalid response: [530] Login incorrect.");

  // Login has to work again, or the session would stop before TYPE.
  reply("PASS", "230 in\r\n");
  reply("TYPE", "504 \xff\xfe not utf-8\r\n");
  auto type = open_ftp_session(resource());
  ASSERT_FALSE(type.ok());
  // Reply text that is not UTF-8 is left out of the message, so it ends after the code and a
  // space.
  EXPECT_EQ(type.error(), "FTP TYPE I: Invalid response: [504] ");

  // A refused AUTH TLS ends "ftps" before any login.
  FtpResource secure = resource();
  secure.protocol = "ftps";
  reply("AUTH", "500 no TLS here\r\n");
  // Marks where this session starts in the shared record. The slice from here must hold AUTH TLS
  // alone, which proves that no user name or password went out unencrypted.
  std::size_t before = server.commands().size();
  auto tls = open_ftp_session(secure);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error(), "FTPS (AUTH TLS) with " + address + ": Invalid response: [500] no TLS here");
  std::vector<std::string> sent = server.commands();
  EXPECT_THAT(std::vector<std::string>(sent.begin() + before, sent.end()), ElementsAre("AUTH TLS"));
}

TEST_F(FtpScript, ListingFallsBackToListAndIgnoresThePassiveAddress) {
  reply("MLSD /in", "500 unknown command\r\n");
  // One listing mixes a "total" line, a Unix line and a DOS line. The first fits no form and
  // yields no entry, so two entries are expected; the form is thus recognized line by line.
  server.set_data("LIST /in", "total 12\r\n-rw-r--r-- 1 u g 5 Jan 02 2024 a.csv\r\n03-04-24 09:05PM <DIR> old\r\n");
  auto listed = run(list_remote_files(resource(), "/in", std::nullopt, false));
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (RemoteFileEntry{"a.csv", "/in/a.csv", "2024-01-02T00:00:00+00:00", 5, false}));
  EXPECT_EQ((*listed)[1], (RemoteFileEntry{"old", "/in/old", "2024-03-04T21:05:00+00:00", 0, true}));
  // The refused MLSD has used up its data connection, so PASV is sent again before LIST.
  EXPECT_THAT(after_login(), ElementsAre("PASV", "MLSD /in", "PASV", "LIST /in", "QUIT"));
}

TEST_F(FtpScript, MlsdNamesLoseTheirFoldersAndDotEntriesAreSkipped) {
  // The length is given because the last name holds a NUL, where construction from a plain C
  // string would stop. The five lines take 14 + 15 + 51 + 15 + 17 = 112 bytes, so any edit to the
  // text must change the number too.
  server.set_data("MLSD /in/", std::string("type=cdir; .\r\ntype=pdir; ..\r\ntype=file;size=3;modify=20240102030405; "
                                           "sub/f.txt\r\ntype=weird; w\r\ntype=file; ..\0x\r\n",
                                           112));
  auto listed = run(list_remote_files(resource(), "/in/", std::nullopt, false));
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Of five lines, one survives: ".", "..", the unknown type "weird" and the name with ".." before
  // a NUL are all dropped.
  ASSERT_EQ(listed->size(), 1u);
  // "sub/f.txt" is cut to its last part before it is joined to the folder. The trailing slash of
  // "/in/" is not doubled in the path.
  EXPECT_EQ((*listed)[0], (RemoteFileEntry{"f.txt", "/in/f.txt", "2024-01-02T03:04:05+00:00", 3, false}));
  EXPECT_THAT(after_login(), ElementsAre("PASV", "MLSD /in/", "QUIT"));
}

// When both commands are refused, the message carries the LIST reply (550), not the earlier MLSD
// one (500). The start folder is not skipped, even though the listing is recursive.
TEST_F(FtpScript, AStartFolderNeitherCommandListsFailsWithoutQuit) {
  reply("MLSD", "500 unknown\r\n");
  reply("LIST", "550 No such directory\r\n");
  auto listed = run(list_remote_files(resource(), "/gone", std::nullopt, true));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "FTP list '/gone': Invalid response: [550] No such directory");
  EXPECT_THAT(after_login(), ElementsAre("PASV", "MLSD /gone", "PASV", "LIST /gone"));
}

// Below the start folder, a folder the server refuses to list is left out; a failure of the
// connection or of the data transfer fails the whole listing, naming that folder.
TEST_F(FtpScript, ASubfolderRefusalIsSkippedButATransferFailureFailsTheListing) {
  // Keyed by verb, so both the start folder and the subfolder fall back to LIST, where the cases
  // below apply.
  reply("MLSD", "500 unknown\r\n");
  server.set_data("LIST /in", "drwxr-xr-x 2 u g 0 Jan 02 2024 sub\r\n-rw-r--r-- 1 u g 5 Jan 02 2024 a.csv\r\n");
  struct Case {
    std::string reply;
    std::string error;  // empty: the listing succeeds without the folder
  } cases[] = {
      {"550 Permission denied.\r\n", ""},
      {"450 Busy, try later.\r\n", ""},
      {"425 Failed to establish connection.\r\n", "FTP list '/in/sub': Invalid response: [425] Failed to establish connection."},
      {"522 SSL connection failed: session reuse required\r\n",
       "FTP list '/in/sub': Invalid response: [522] SSL connection failed: session reuse required"},
      {"", "FTP list '/in/sub': Connection error: the server closed the connection"},
  };
  // The 4xx or 5xx class does not decide the outcome: 450 and 550 leave the folder out, while 425
  // and 522 fail the listing. An empty reply makes the server drop the connection, which also
  // fails it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // An exact key outranks the general "LIST" reply, so "/in" is still listed while "/in/sub"
    // gets the reply under test.
    reply("LIST /in/sub", c.reply);
    auto listed = run(list_remote_files(resource(), "/in", std::nullopt, true));
    if (c.error.empty()) {
      ASSERT_TRUE(listed.ok()) << listed.error();
      // The two entries are a.csv and "sub" itself; a refusal hides the folder's contents, not the
      // folder.
      EXPECT_EQ(listed->size(), 2u);
    } else {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error(), c.error);
    }
  }
}

// A refused MKD does not stop the move, because the folder may already exist: after 550 for
// "/archive" the next level is still tried. If a parent is really missing, the rename is what
// reports it.
TEST_F(FtpScript, MoveCreatesParentsAsWrittenAndAFailedQuitIsNoFailure) {
  reply("MKD /archive", "550 exists\r\n");
  reply("QUIT", "");  // the server drops the connection instead of answering
  auto moved = run(move_remote_file(resource(), "/in/a.csv", "/archive/2024/a.csv"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_THAT(after_login(), ElementsAre("MKD /archive", "MKD /archive/2024", "RNFR /in/a.csv",
                                         "RNTO /archive/2024/a.csv", "QUIT"));

  // A relative target's folders are made relative to the login folder, where RNTO looks too.
  std::size_t start = server.commands().size();
  auto relative = run(move_remote_file(resource(), "in/a.csv", "archive//2024/a.csv"));
  ASSERT_TRUE(relative.ok()) << relative.error();
  std::vector<std::string> all = server.commands();
  // The 3 skips USER, PASS and "TYPE I" of the second session. Folder names are built without the
  // empty part, giving "archive/2024", yet RNTO receives the target exactly as written, with "//".
  EXPECT_THAT(std::vector<std::string>(all.begin() + start + 3, all.end()),
              ElementsAre("MKD archive", "MKD archive/2024", "RNFR in/a.csv", "RNTO archive//2024/a.csv", "QUIT"));

  reply("RNTO", "553 exists\r\n");
  std::size_t before = server.commands().size();
  auto refused = run(move_remote_file(resource(), "/a.csv", "/b.csv"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "FTP rename '/a.csv' → '/b.csv': Invalid response: [553] exists");
  std::vector<std::string> sent = server.commands();
  // A target directly under "/" has no parent to create, so RNFR comes first. After the refused
  // rename the session ends without QUIT.
  EXPECT_THAT(std::vector<std::string>(sent.begin() + before + 3, sent.end()), ElementsAre("RNFR /a.csv", "RNTO /b.csv"));
}

TEST_F(FtpScript, AtomicUploadRetriesTheRenameOnceAfterDeletingTheTarget) {
  // Queued for one use: the first RNTO is refused and the second gets the standing 250. This makes
  // the delete-and-retry path run and then succeed.
  once("RNTO /a//b/f.csv", "553 target exists\r\n");
  UploadOptions options;
  options.atomic = true;
  options.create_dirs = true;
  auto r = run(upload_remote_file(resource(), "/a//b/f.csv", "data", options));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->warnings.empty());
  auto sent = after_login();
  ASSERT_EQ(sent.size(), 10u);
  // Drops the five characters of "STOR " to get the temporary name, which is random and so has to
  // be read from the record. Index 3 follows two MKD commands and PASV.
  std::string temporary = sent[3].substr(5);
  // The temporary name extends the full target path, so the data is stored in the target's own
  // folder and the rename does not change folders.
  EXPECT_THAT(temporary, testing::MatchesRegex("/a//b/f\\.csv\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_EQ(server.stored(sent[3]), "data");
  // DELE comes after the refused RNTO, so an existing target is not removed before a plain rename
  // has been tried. RNFR is repeated because each RNTO needs its own RNFR directly before it.
  EXPECT_THAT(sent, ElementsAre("MKD /a", "MKD /a/b", "PASV", "STOR " + temporary, "RNFR " + temporary,
                                "RNTO /a//b/f.csv", "DELE /a//b/f.csv", "RNFR " + temporary, "RNTO /a//b/f.csv",
                                "QUIT"));

  // Refused twice: the temporary file stays and the second refusal is the message.
  once("RNTO /f.csv", "553 first\r\n");
  // The queued "first" is used up by the first attempt and this standing reply meets the retry.
  // Different texts show which of the two refusals is reported.
  reply("RNTO /f.csv", "553 second\r\n");
  auto failed = run(upload_remote_file(resource(), "/f.csv", "data", options));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), testing::MatchesRegex("FTP rename '/f\\.csv\\.[0-9a-f]{16}\\.tmp' → '/f\\.csv': "
                                                    "Invalid response: \\[553\\] second"));
}

TEST_F(FtpScript, UploadMessagesNameTheirStep) {
  reply("STOR", "553 not allowed\r\n");
  UploadOptions atomic;
  atomic.atomic = true;
  auto put = run(upload_remote_file(resource(), "f.csv", "x", atomic));
  ASSERT_FALSE(put.ok());
  // An atomic upload writes to the temporary name, so the message shows that name rather than
  // "f.csv".
  EXPECT_THAT(put.error(), testing::MatchesRegex("FTP put 'f\\.csv\\.[0-9a-f]{16}\\.tmp': Invalid response: \\[553\\] not allowed"));
  // The temporary file is deleted after a failed store, and no MKD without a "/".
  auto sent = after_login();
  EXPECT_THAT(sent, ElementsAre("PASV", testing::StartsWith("STOR f.csv."), testing::StartsWith("DELE f.csv.")));

  // Append mode uses APPE on the target itself, and the message says "append" with the plain name.
  // The STOR refusal from above is still in force and plays no part.
  reply("APPE", "451 disk full\r\n");
  UploadOptions append;
  append.append = true;
  append.create_dirs = true;
  auto appended = run(upload_remote_file(resource(), "report.csv", "x", append));
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error(), "FTP append 'report.csv': Invalid response: [451] disk full");

  reply("STOR", "150 go\r\n");
  reply("SITE", "500 SITE not understood\r\n");
  UploadOptions chmod;
  // An octal literal. The command and the warning both print it in octal, as 644, where decimal
  // would give 420.
  chmod.permissions = 0644;
  auto warned = run(upload_remote_file(resource(), "/out/day.csv", "abc", chmod));
  // The data is already stored when SITE CHMOD is refused, so the refusal becomes a warning and
  // the upload still counts as successful with 3 bytes.
  ASSERT_TRUE(warned.ok()) << warned.error();
  EXPECT_EQ(warned->bytes, 3u);
  EXPECT_THAT(warned->warnings,
              ElementsAre("permissions 644 not applied (SITE CHMOD): Invalid response: [500] SITE not understood"));
  auto all = server.commands();
  EXPECT_NE(std::find(all.begin(), all.end(), "SITE CHMOD 644 /out/day.csv"), all.end());
}

TEST_F(FtpScript, DownloadMessagesNameTheirStep) {
  // Set for "/x" alone, so the download of "/y" below still gets the general 150.
  reply("RETR /x", "550 Failed to open file.\r\n");
  auto missing = run(download_remote_file(resource(), "/x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "FTP retr '/x': Invalid response: [550] Failed to open file.");

  // Data is keyed by the full command line, so the path must match the one the client sends.
  server.set_data("RETR /y", "payload");
  auto got = run(download_remote_file(resource(), "/y"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "payload");

  reply("DELE", "550 nope\r\n");
  auto del = run(delete_remote_file(resource(), "/z"));
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), "FTP delete '/z': Invalid response: [550] nope");
}

}  // namespace
}  // namespace velmora::connectors::test
