#pragma once
// Authenticated SSH sessions (libssh2, blocking mode) for the SFTP operations, and the
// known-hosts check that every SSH connection of the runner runs right after its handshake.
// All calls block: they run only on the blocking pool.
//
// Host keys: a connection goes on only when ~/.ssh/known_hosts already records the server's key
// for the host. The file is only read, never written (no trust on first use), and no setting
// turns the check off.
#include <cstdint>
#include <string>
#include <string_view>

#include <libssh2.h>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "connectors/tcp_connect.h"

namespace velmora::connectors {

// How long closing a channel or a session waits for the peer.
inline constexpr long kSshGoodbyeMillis = 5000;

// One session bound to the socket it runs on; dropping it ends both.
class SshSession {
 public:
  SshSession() = default;
  SshSession(SocketHandle socket, LIBSSH2_SESSION* session) : socket_(std::move(socket)), session_(session) {}
  ~SshSession();
  SshSession(SshSession&& other) noexcept : socket_(std::move(other.socket_)), session_(other.session_) {
    other.session_ = nullptr;
  }
  SshSession& operator=(SshSession&& other) noexcept;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  LIBSSH2_SESSION* get() const { return session_; }

 private:
  void release();
  SocketHandle socket_;
  LIBSSH2_SESSION* session_ = nullptr;
};

// libssh2's global initialisation, done once per process however many threads ask.
void ensure_libssh2_initialised();

// "[Session({code})] {message}" of the session's last error.
std::string ssh_error_text(LIBSSH2_SESSION* session);

// Resolve (first address only), connect within connect_timeout, socket time limits, handshake,
// host-key check, password or key authentication. Errors: "DNS resolution failed for '{}': {}",
// "No address found for '{}'", "TCP connection failed to {}: {}", "SSH session error: {}",
// "SSH handshake failed: {}", the texts of verify_ssh_host_key, "keyPath not specified",
// "SSH key auth failed: {}", "SSH password auth failed: {}", "SSH authentication failed".
Result<SshSession> open_ssh_session(FtpResource resource);

// Checks the server's host key against ~/.ssh/known_hosts (HOME, else USERPROFILE) by the
// configured host text and port. Errors: "SSH: home folder not found, cannot read known_hosts",
// "SSH: the server did not present a host key", "SSH: known_hosts — {}",
// "SSH: cannot read {} — {}", "SSH: the host key of {}:{} does NOT match the one in {} —
// possible man-in-the-middle, connection refused", "SSH: host {}:{} is not in {} — check its
// fingerprint with the server's administrator, then record it (ssh-keyscan -p {} {} >>
// known_hosts)", "SSH: host key check failed for {}:{}".
Result<void> verify_ssh_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port);

}  // namespace velmora::connectors
