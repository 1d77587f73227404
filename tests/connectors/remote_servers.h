/*
 * Reads where the test servers are from the environment and gives each test a private folder on
 * them. The servers serve a directory of this same machine, so the file helpers work on the disk
 * directly, while remote() gives the path to ask a server for. SetUp must have run before the
 * helpers, since they build on servers, folder and home. A test takes its connection settings from
 * resource() and drives the connector's coroutine with run().
 */
#pragma once
// The real FTP/FTPS (vsftpd) and SFTP (OpenSSH) peers that scripts/test-services.sh starts,
// and a fixture that gives each test its own folder on them, a throw-away HOME (for
// ~/.ssh/known_hosts) and trust in the test CA. A test whose peers are missing fails.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connectors/ftp_resource.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::connectors::test {

struct RemoteServers {
  std::string host;
  std::uint16_t ftp_port = 0;
  std::uint16_t sftp_port = 0;
  std::string user;
  std::string password;
  // The served directory as an absolute path, used both on the local disk and in requests to the
  // servers.
  std::string root;
  std::string ca_file;
  std::string known_hosts_line;
  std::string key_file;
  std::string key_passphrase_file;
};

// All or nothing: a variable that is unset or empty makes the whole result empty, so no test
// starts with half a configuration. A port that is not a number makes std::stoul throw.
inline std::optional<RemoteServers> remote_servers_from_env() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  RemoteServers s;
  auto host = get("VELMORA_FTP_HOST"), ftp = get("VELMORA_FTP_PORT"), sftp = get("VELMORA_SFTP_PORT"),
       user = get("VELMORA_FTP_USER"), pass = get("VELMORA_FTP_PASSWORD"), root = get("VELMORA_FTP_ROOT"),
       ca = get("VELMORA_TEST_CA_FILE"), kh = get("VELMORA_SSH_KNOWN_HOSTS_LINE"), key = get("VELMORA_SFTP_KEY_FILE"),
       key2 = get("VELMORA_SFTP_KEY_PASSPHRASE_FILE");
  if (!host || !ftp || !sftp || !user || !pass || !root || !ca || !kh || !key || !key2) return std::nullopt;
  s.host = *host;
  s.ftp_port = static_cast<std::uint16_t>(std::stoul(*ftp));
  s.sftp_port = static_cast<std::uint16_t>(std::stoul(*sftp));
  s.user = *user;
  s.password = *pass;
  s.root = *root;
  s.ca_file = *ca;
  s.known_hosts_line = *kh;
  s.key_file = *key;
  s.key_passphrase_file = *key2;
  return s;
}

class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = remote_servers_from_env();
    // This returns from SetUp only. A derived SetUp has to ask HasFatalFailure() before it goes
    // on.
    if (!found) GTEST_FAIL() << "the FTP/SFTP test peers are not running: source scripts/test-services.sh start";
    servers = *found;
    std::random_device rd;
    // Two random numbers keep tests that run at the same time out of each other's folders.
    folder = servers.root + "/t" + std::to_string(rd()) + std::to_string(rd());
    // An empty relative path means the folder itself, so folder must be set by now.
    make_dir("");
    home_env = std::make_unique<velmora::test::ScopedEnv>("HOME", home.str());
    ca_env = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", servers.ca_file);
  }
  void TearDown() override {
    // With an error code remove_all does not throw for file system errors, so a failed clean-up
    // does not fail the test.
    std::error_code ec;
    // folder is empty when SetUp stopped early, and then there is nothing to remove.
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }

  FtpResource resource(const std::string& protocol) const {
    FtpResource r;
    r.protocol = protocol;
    // The certificate names localhost only, so FTPS has to connect by that name.
    r.host = protocol == "ftps" ? "localhost" : servers.host;
    // FTPS shares the FTP port, because it starts as plain FTP and switches with AUTH TLS.
    r.port = protocol == "sftp" ? servers.sftp_port : servers.ftp_port;
    r.user = servers.user;
    r.password = servers.password;
    r.connect_timeout = 10;
    return r;
  }

  // Files and folders on the servers, owned by the test user so it may change them.
  void make_dir(const std::string& relative) const {
    std::filesystem::path p = relative.empty() ? std::filesystem::path(folder) : std::filesystem::path(folder) / relative;
    std::filesystem::create_directories(p);
    give_to_user(p);
  }
  void put_file(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(folder) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // Walks up from the file and stops at the test's folder. For "in/sub/c.csv" it hands over the
    // file, in/sub and in.
    for (std::filesystem::path q = p; q.string().size() > folder.size(); q = q.parent_path()) give_to_user(q);
  }
  std::string read_file(const std::string& relative) const {
    std::ifstream in(std::filesystem::path(folder) / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& relative) const { return std::filesystem::exists(std::filesystem::path(folder) / relative); }
  std::vector<std::string> names_in(const std::string& relative) const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder) / relative))
      out.push_back(e.path().filename().string());
    // A directory iterator has no fixed order, so the names are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string remote(const std::string& relative) const { return folder + "/" + relative; }

  void give_to_user(const std::filesystem::path& p) const {
    // Does nothing for an unknown user, and a refused chown is ignored: the file then keeps its
    // owner.
    if (passwd* pw = ::getpwnam(servers.user.c_str())) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }

  // Writes into the throw-away home and replaces what the file held.
  void trust_sftp_host() const {
    std::filesystem::create_directories(home.path() / ".ssh");
    std::ofstream(home.path() / ".ssh" / "known_hosts") << servers.known_hosts_line << "\n";
  }
  std::string known_hosts() const { return home.read(".ssh/known_hosts"); }

  template <class T>
  T run(asio::awaitable<T> body) {
    // Blocks the calling thread until the coroutine has finished.
    return runtime::block_on(rt, std::move(body));
  }

  RemoteServers servers;
  std::string folder;
  velmora::test::TempDir home;
  std::unique_ptr<velmora::test::ScopedEnv> home_env;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env;
  // Members are destroyed in reverse order, so the runtime ends first, then the two environment
  // holders, and the directory that HOME named goes after them.
  runtime::Runtime rt{2};
};

}  // namespace velmora::connectors::test
