// One command over SSH against the real sshd of the test services: output and exit status,
// both streams read together, strict UTF-8, the address rules, the host-key check, the
// authentication modes, the time limit and cancellation.
#include "connectors/ssh_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connectors/remote_servers.h"

namespace velmora::connectors::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests call trust_sftp_host first when they need to get past the host-key check; a test that
// leaves it out is refused before any command runs.
class SshCommandTest : public RemoteServerTest {
 protected:
  // Builds a request that logs in with the right password and leaves every other setting at its
  // default. A test then changes the one field it is about, so a refusal can be traced to that
  // field.
  SshCommandRequest request(std::string command) const {
    SshCommandRequest r;
    r.host = servers.host;
    r.port = servers.sftp_port;
    r.user = servers.user;
    r.password = servers.password;
    r.command = std::move(command);
    return r;
  }
};

TEST_F(SshCommandTest, ReturnsBothStreamsAndTheExitStatus) {
  trust_sftp_host();
  // The backslashes are doubled so that C++ passes \n on as two characters and the remote printf
  // makes the line break. The three parts give stdout, stderr and the status 3 separate values, so
  // a mix-up between them shows.
  auto out = run_ssh_command_task(request("printf 'a\\nb\\n'; printf 'err' >&2; exit 3"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "a\nb\n");
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->exit_code, 3);

  // $$ is the process id of the remote shell itself, so the shell dies from signal 9 and leaves no
  // exit status to report.
  auto killed = run_ssh_command_task(request("kill -9 $$"));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exit_code, -1);  // a signal death, not a clean 0
}

// More than the channel window on standard error before standard output ends: reading one
// stream to its end first would wait for ever.
TEST_F(SshCommandTest, ReadsBothStreamsTogether) {
  trust_sftp_host();
  // The semicolon runs the two pipelines in turn, so all 5000000 bytes of stderr come before the
  // first byte of stdout. tr replaces one byte by one byte, which is why the expected sizes equal
  // the head counts.
  auto out = run_ssh_command_task(
      request("head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stderr_text.size(), 5000000u);
  EXPECT_EQ(out->stdout_text.size(), 3000000u);
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(SshCommandTest, RefusalsWithTheirMessages) {
  // The host is trusted up front, so the cases that reach the server fail for their own change and
  // not for an unknown host key.
  trust_sftp_host();
  struct Case {
    std::function<void(SshCommandRequest&)> change;
    std::string error;
  } cases[] = {
      {[](SshCommandRequest& r) { r.host = "localhost"; }, "SSH: invalid address — invalid socket address syntax"},
      {[](SshCommandRequest& r) { r.host = "::1"; }, "SSH: invalid address — invalid socket address syntax"},
      {[](SshCommandRequest& r) { r.connect_timeout = 0; }, "SSH: TCP connection failed — cannot set a 0 duration timeout"},
      {[](SshCommandRequest& r) { r.auth_type = "Password"; }, "SSH: auth_type 'Password' not supported"},
      {[](SshCommandRequest& r) { r.auth_type = "key_passphrase"; }, "SSH: key_path not configured"},
      {[](SshCommandRequest& r) { r.command = std::string("echo a\0b", 8); },
       "SSH: execution error — the command holds a NUL character"},
      {[](SshCommandRequest& r) { r.command = "printf '\\377'"; },
       "SSH: stdout read error — stream did not contain valid UTF-8"},
      {[](SshCommandRequest& r) { r.command = "printf '\\377' >&2"; },
       "SSH: stderr read error — stream did not contain valid UTF-8"},
      {[](SshCommandRequest& r) {
         // One second is far below the 30 seconds of the sleep, so the limit must end the command;
         // the message repeats the configured value.
         r.timeout = std::chrono::seconds(1);
         r.command = "sleep 30";
       },
       "SSH: timeout after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The cases share the assertions below, so the expected error is what tells a failing case
    // apart.
    SshCommandRequest r = request("true");
    // The change is applied to a fresh valid request, so nothing carries over from the case
    // before.
    c.change(r);
    auto out = run_ssh_command_task(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
  SshCommandRequest wrong = request("true");
  wrong.password = "wrong";
  auto refused = run_ssh_command_task(wrong);
  ASSERT_FALSE(refused);
  // Just the start is compared, since the rest is the error text of the SSH session.
  EXPECT_THAT(refused.error(), StartsWith("SSH: password authentication failed — [Session("));
}

TEST_F(SshCommandTest, UnknownOrChangedHostKeysAreRefusedWhateverTheSetting) {
  SshCommandRequest r = request("true");
  // Turning the setting off must not let an unknown host through; the same request is used for the
  // changed key below.
  r.known_hosts_check = false;
  auto unknown = run_ssh_command_task(r);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), StartsWith("SSH: host 127.0.0.1:" + std::to_string(servers.sftp_port) + " is not in "));

  std::filesystem::create_directories(home.path() / ".ssh");
  std::string line = servers.known_hosts_line;
  // Four characters are overwritten eight from the end, and the last four stay. The line keeps its
  // length and its host name, so the entry is still found and differs in the key alone.
  line.replace(line.size() - 8, 4, "AAAA");  // same host, other key
  // The stream is a temporary that closes at the end of this statement, so the line is on disk
  // before the next connection reads it.
  std::ofstream(home.path() / ".ssh" / "known_hosts") << line << "\n";
  auto changed = run_ssh_command_task(r);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error(), HasSubstr("does NOT match"));
}

TEST_F(SshCommandTest, KeyAuthentication) {
  trust_sftp_host();
  SshCommandRequest r = request("echo key");
  r.auth_type = "key";
  r.key_path = servers.key_file;
  // A passphrase that belongs to no key here shows that this mode does not use the field.
  r.key_passphrase = "ignored in mode key";
  auto out = run_ssh_command_task(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "key\n");

  r.auth_type = "key_passphrase";
  r.key_path = servers.key_passphrase_file;
  // The encrypted key file was made with the test user's password as its passphrase.
  r.key_passphrase = servers.password;
  out = run_ssh_command_task(r);
  ASSERT_TRUE(out) << out.error();

  // Same encrypted key, now with no passphrase: the key cannot be unlocked, and the run must
  // report that instead of falling back to the password still in the request.
  r.key_passphrase.reset();
  out = run_ssh_command_task(r);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error(), StartsWith("SSH: key authentication failed — "));
}

TEST_F(SshCommandTest, CancellingEndsARunningCommandAtOnce) {
  trust_sftp_host();
  auto handle = std::make_shared<SshCommandHandle>();
  // The lambda copies the shared pointer, so the thread holds its own reference to the handle
  // while it waits.
  std::thread canceller([handle] {
    // The delay gives the connection and login time to finish, so the cancel meets a running
    // command.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    handle->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto out = run_ssh_command_task(request("sleep 60"), handle);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "SSH: cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmora::connectors::test
