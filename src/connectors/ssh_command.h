#pragma once
// One command run on a remote host over SSH: its own TCP connection to an IP address, the
// handshake, the known-hosts check (always, whatever the node's knownHostsCheck says), password
// or key authentication, an exec channel, both output streams read together to their ends, and
// the exit status. Blocking: it runs on the blocking pool, one task per command.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace velmora::connectors {

struct SshCommandRequest {
  std::string host;  // an IP address: IPv4, or IPv6 in square brackets
  std::string user;
  std::string auth_type = "password";  // "password", "key", "key_passphrase"
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> key_passphrase;
  std::uint64_t connect_timeout = 10;  // seconds, for the TCP connection; 0 fails at once
  std::uint16_t port = 22;
  bool known_hosts_check = false;  // carried only: the host key is checked on every connection
  std::string command;
  // The whole run, from the connection to the end of the command; none: no limit.
  std::optional<std::chrono::seconds> timeout;
};

struct SshCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;
  // The status the server reported; 0 when it reported none; -1 when a signal ended the command.
  std::int32_t exit_code = 0;
};

// Lets the waiting node end a run from another thread: the socket is shut down, so any
// blocking call of the task returns at once.
class SshCommandHandle {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  void attach(int fd);
  void detach();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::atomic<bool> cancelled_{false};
};

// The host and port as one IP socket address text check: "SSH: invalid address — {}".
Result<void> parse_ssh_command_address(const std::string& host, std::uint16_t port);

// Errors: "SSH: invalid address — {}", "SSH: TCP connection failed — {}", "SSH: session error —
// {}", "SSH: handshake failed — {}", the known-hosts texts, "SSH: password authentication
// failed — {}", "SSH: key_path not configured", "SSH: key authentication failed — {}",
// "SSH: auth_type '{}' not supported", "SSH: authentication failed", "SSH: channel open error —
// {}", "SSH: execution error — {}", "SSH: stdout read error — {}", "SSH: stderr read error —
// {}", "SSH: channel close error — {}", "SSH: timeout after {}s", "SSH: cancelled".
Result<SshCommandOutput> run_ssh_command_task(SshCommandRequest request,
                                              std::shared_ptr<SshCommandHandle> handle = nullptr);

}  // namespace velmora::connectors
