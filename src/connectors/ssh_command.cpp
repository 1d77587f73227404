/*
 * Runs one remote command, from parsing the address to reading the exit status, in a single
 * blocking function whose scope guards clean up on every early return. The session stays blocking
 * until the command has started, then turns non-blocking so that one loop can serve both output
 * streams and still look at the deadline and at cancellation. The handle is the state shared with
 * the waiting side: cancelling sets a flag and shuts the socket down, which wakes the task, and
 * the task then reports the cancellation instead of the socket error it caused.
 */
#include "connectors/ssh_command.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/text.h"
#include "connectors/ssh_session.h"
#include "connectors/tcp_connect.h"

namespace velmora::connectors {
namespace {

using Clock = std::chrono::steady_clock;

// How many bytes the server may send before the window has to be widened; the constant below
// bounds a single packet.
constexpr unsigned kChannelWindow = 2 * 1024 * 1024;
constexpr unsigned kChannelPacket = 32768;

struct ParsedAddress {
  SocketAddress address;
  std::string key_host;  // the host as the known-hosts check names it (no brackets)
};

// Accepts numeric addresses only, as inet_pton does no name lookup. Splitting at the last colon
// keeps those of an IPv6 address together: "[::1]" with port 22 gives "[::1]:22", then "[::1]",
// and the key host "::1". Without brackets "::1" takes the IPv4 branch and is refused.
Result<ParsedAddress> parse_address(const std::string& host, std::uint16_t port) {
  const std::string text = fmt::format("{}:{}", host, port);
  const std::size_t colon = text.rfind(':');
  const std::string ip = text.substr(0, colon);
  ParsedAddress out;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    out.key_host = ip.substr(1, ip.size() - 2);
    if (::inet_pton(AF_INET6, out.key_host.c_str(), &a.sin6_addr) == 1) {
      std::memcpy(&out.address.storage, &a, sizeof a);
      out.address.length = sizeof a;
      return out;
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    out.key_host = ip;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1) {
      std::memcpy(&out.address.storage, &a, sizeof a);
      out.address.length = sizeof a;
      return out;
    }
  }
  // Both branches end up here when inet_pton rejects the text.
  return make_error("SSH: invalid address — invalid socket address syntax");
}

// Frees the channel on every way out. The session is only borrowed, so this must be declared after
// its owner in order to be destroyed before it. When opening failed the channel is null and
// nothing is done.
struct Channel {
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_CHANNEL* channel = nullptr;
  ~Channel() {
    if (!channel) return;
    // The reading runs non-blocking; freeing then would answer "try again" and keep the channel.
    libssh2_session_set_timeout(session, kSshGoodbyeMillis);
    libssh2_session_set_blocking(session, 1);
    libssh2_channel_free(channel);
  }
};

struct Attached {
  SshCommandHandle* handle;
  ~Attached() {
    if (handle) handle->detach();
  }
};

// Waits until the socket can move what libssh2 is blocked on, at most 100 ms.
void wait_socket(LIBSSH2_SESSION* session, int fd) {
  // Reading a channel may also need the socket to be writable, for instance when libssh2 has a
  // window update to send, so the direction is asked for rather than assumed.
  const int dir = libssh2_session_block_directions(session);
  pollfd p{fd, 0, 0};
  if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
  if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
  // With no event requested, poll would wake only on an error or hang-up, or at its time limit;
  // incoming data is the sensible thing to wait for.
  if (p.events == 0) p.events = POLLIN;
  (void)::poll(&p, 1, 100);
}

}  // namespace

// The flag is set before the shutdown, so the thread that wakes from a failed call already sees
// it. The socket is shut down and not closed, because the task still owns the descriptor. Before
// attach there is no descriptor and only the flag is set.
void SshCommandHandle::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Covers a cancel that came before the connection existed: the flag is already set, so the new
// socket is shut down at once. The mutex means that either this or cancel sees the other's change.
void SshCommandHandle::attach(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  if (cancelled_.load()) ::shutdown(fd_, SHUT_RDWR);
}

void SshCommandHandle::detach() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

// Uses the same parser as the run itself and drops the result, so an address accepted here is not
// refused there.
Result<void> parse_ssh_command_address(const std::string& host, std::uint16_t port) {
  auto parsed = parse_address(host, port);
  if (!parsed) return make_error(parsed.error());
  return {};
}

Result<SshCommandOutput> run_ssh_command_task(SshCommandRequest request, std::shared_ptr<SshCommandHandle> handle) {
  const auto start = Clock::now();
  auto parsed = parse_address(request.host, request.port);
  if (!parsed) return make_error(parsed.error());
  if (request.connect_timeout == 0) return make_error("SSH: TCP connection failed — cannot set a 0 duration timeout");
  // The cap keeps the limit small enough to be expressed in milliseconds in a signed 64-bit
  // number.
  const std::chrono::seconds limit(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(request.connect_timeout, std::numeric_limits<std::int64_t>::max() / 1000)));
  auto fd = connect_tcp(parsed->address, limit);
  if (!fd) return make_error(fmt::format("SSH: TCP connection failed — {}", fd.error()));
  SocketHandle socket(*fd);
  // A plain copy of the number, still usable after the socket has been moved into the session
  // below.
  const int sock_fd = socket.get();
  if (handle) handle->attach(sock_fd);
  Attached attached{handle.get()};
  // A cancel shows up in libssh2 as an ordinary socket failure. Errors from calls that can be
  // interrupted this way pass through here, so that the caller gets "SSH: cancelled" instead of a
  // misleading text.
  auto cancelled_or = [&](std::string message) -> Error {
    if (handle && handle->cancelled()) return make_error("SSH: cancelled");
    return make_error(std::move(message));
  };

  ensure_libssh2_initialised();
  LIBSSH2_SESSION* raw = libssh2_session_init();
  if (!raw) return make_error("SSH: session error — [Session(-6)] cannot allocate a session");
  // From here the session owns both the socket and the libssh2 object, and each later return
  // releases them.
  SshSession session(std::move(socket), raw);
  libssh2_session_set_blocking(raw, 1);
  if (libssh2_session_handshake(raw, sock_fd) != 0)
    return cancelled_or(fmt::format("SSH: handshake failed — {}", ssh_error_text(raw)));
  // Has to come before any authentication, so that no password is sent to a server whose key is
  // not on record.
  if (auto verified = verify_ssh_host_key(raw, parsed->key_host, request.port); !verified)
    return make_error(verified.error());

  const std::string& user = request.user;
  const auto user_len = static_cast<unsigned>(user.size());
  if (request.auth_type == "password") {
    const std::string password = request.password.value_or("");
    // A missing password is tried as an empty one and left to the server to refuse.
    if (libssh2_userauth_password_ex(raw, user.data(), user_len, password.data(), static_cast<unsigned>(password.size()),
                                     nullptr) != 0)
      return cancelled_or(fmt::format("SSH: password authentication failed — {}", ssh_error_text(raw)));
  } else if (request.auth_type == "key" || request.auth_type == "key_passphrase") {
    if (!request.key_path) return make_error("SSH: key_path not configured");
    const char* passphrase = nullptr;
    // Only "key_passphrase" passes the passphrase on; with "key" a configured one is ignored. The
    // null public key path in the call makes libssh2 derive the public key from the private one.
    if (request.auth_type == "key_passphrase" && request.key_passphrase) passphrase = request.key_passphrase->c_str();
    if (libssh2_userauth_publickey_fromfile_ex(raw, user.data(), user_len, nullptr, request.key_path->c_str(),
                                               passphrase) != 0)
      return cancelled_or(fmt::format("SSH: key authentication failed — {}", ssh_error_text(raw)));
  } else {
    return make_error(fmt::format("SSH: auth_type '{}' not supported", request.auth_type));
  }
  if (!libssh2_userauth_authenticated(raw)) return make_error("SSH: authentication failed");

  Channel channel{raw};
  channel.channel = libssh2_channel_open_ex(raw, "session", sizeof "session" - 1, kChannelWindow, kChannelPacket,
                                            nullptr, 0);
  if (!channel.channel) return cancelled_or(fmt::format("SSH: channel open error — {}", ssh_error_text(raw)));
  // A NUL would cut the command short on the remote side: the text is refused whole.
  if (request.command.find('\0') != std::string::npos)
    return make_error("SSH: execution error — the command holds a NUL character");
  if (libssh2_channel_process_startup(channel.channel, "exec", sizeof "exec" - 1, request.command.data(),
                                      static_cast<unsigned>(request.command.size())) != 0)
    return cancelled_or(fmt::format("SSH: execution error — {}", ssh_error_text(raw)));

  // Both streams together: a command that fills one while the other is not read would stall.
  libssh2_session_set_blocking(raw, 0);
  std::optional<Clock::time_point> deadline;
  // Counted from before the connection, so set-up uses part of it: with a 30 s timeout and 4 s
  // spent on connecting and logging in, 26 s are left for the output.
  if (request.timeout) deadline = start + *request.timeout;
  SshCommandOutput out;
  std::string* targets[2] = {&out.stdout_text, &out.stderr_text};
  bool done[2] = {false, false};
  char chunk[32768];
  // Each round checks for cancellation and the deadline, then tries both streams once. Stream 0 is
  // standard output and stream 1 standard error, matching the order of the targets.
  while (!(done[0] && done[1])) {
    if (handle && handle->cancelled()) return make_error("SSH: cancelled");
    if (deadline && Clock::now() >= *deadline)
      return make_error(fmt::format("SSH: timeout after {}s", request.timeout->count()));
    bool progressed = false;
    for (int stream = 0; stream < 2; ++stream) {
      if (done[stream]) continue;
      const ssize_t n = libssh2_channel_read_ex(channel.channel, stream, chunk, sizeof chunk);
      if (n > 0) {
        targets[stream]->append(chunk, static_cast<std::size_t>(n));
        progressed = true;
      } else if (n == 0) {
        // Zero bytes can also mean that this stream has nothing at the moment; only the channel's
        // end of file finishes it.
        if (libssh2_channel_eof(channel.channel)) done[stream] = true;
      } else if (n != LIBSSH2_ERROR_EAGAIN) {
        return cancelled_or(
            fmt::format("SSH: {} read error — {}", stream == 0 ? "stdout" : "stderr", ssh_error_text(raw)));
      }
    }
    // Sleeps only when neither stream gave data, for at most 100 ms, so the checks at the top of
    // the loop are repeated soon even when the command is silent.
    if (!progressed && !(done[0] && done[1])) wait_socket(raw, sock_fd);
  }
  // Checked on the whole text, because a chunk may end in the middle of a character: the two bytes
  // of "é" can arrive in separate reads.
  if (!text::is_valid_utf8(out.stdout_text)) return make_error("SSH: stdout read error — stream did not contain valid UTF-8");
  if (!text::is_valid_utf8(out.stderr_text)) return make_error("SSH: stderr read error — stream did not contain valid UTF-8");

  int rc;
  while ((rc = libssh2_channel_close(channel.channel)) == LIBSSH2_ERROR_EAGAIN) wait_socket(raw, sock_fd);
  // The exit status is a message of its own and may arrive after the end of the output, so the
  // peer's close is awaited before the status is read.
  if (rc == 0) {
    while ((rc = libssh2_channel_wait_closed(channel.channel)) == LIBSSH2_ERROR_EAGAIN) {
      if (handle && handle->cancelled()) return make_error("SSH: cancelled");
      wait_socket(raw, sock_fd);
    }
  }
  if (rc != 0) return cancelled_or(fmt::format("SSH: channel close error — {}", ssh_error_text(raw)));
  out.exit_code = libssh2_channel_get_exit_status(channel.channel);
  // The status is 0 when the server sent none; a command ended by a signal sends its name instead.
  char* signal_name = nullptr;
  std::size_t signal_len = 0;
  if (libssh2_channel_get_exit_signal(channel.channel, &signal_name, &signal_len, nullptr, nullptr, nullptr, nullptr) == 0 &&
      signal_name != nullptr) {
    // A signal overrides the reported status, which would otherwise be 0 and look like success.
    if (signal_len > 0) out.exit_code = -1;
    libssh2_free(raw, signal_name);
  }
  libssh2_session_set_blocking(raw, 1);
  // Includes the connection and the login, not just the command's own run time.
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return out;
}

}  // namespace velmora::connectors
