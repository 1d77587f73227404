/*
 * Opens authenticated SSH sessions and checks a server's key against the user's known_hosts file.
 * The key check stands between the handshake, which delivers the key, and the login, so
 * credentials go only to a server whose key matched. The socket and the libssh2 session are joined
 * in one owner before the handshake, which lets every later error simply return. Releasing that
 * owner says goodbye while the socket is still open and closes it last.
 */
#include "connectors/ssh_session.h"

#include <climits>
#include <filesystem>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/environment.h"

namespace velmora::connectors {

namespace {

// Frees the key store on every return of the check. The store was created from the session, so it
// must go before the session does.
struct KnownHosts {
  LIBSSH2_KNOWNHOSTS* hosts = nullptr;
  ~KnownHosts() {
    if (hosts) libssh2_knownhost_free(hosts);
  }
};

}  // namespace

// libssh2_init is not thread-safe; call_once also makes threads that arrive during the first call
// wait until it has finished.
void ensure_libssh2_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string ssh_error_text(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  // The final 0 asks for a pointer into the session's own memory, which must not be freed and may
  // change with the next call. It is therefore copied into the result at once, and this function
  // has to be called right after the failure it describes.
  int code = libssh2_session_last_error(session, &message, &length, 0);
  return fmt::format("[Session({})] {}", code, message ? std::string_view(message, length) : std::string_view());
}

SshSession::~SshSession() { release(); }

// The old session is ended before the new one is taken over. The self-check matters because
// release would otherwise destroy the very session being moved, and clearing the source keeps two
// owners from freeing the same one.
SshSession& SshSession::operator=(SshSession&& other) noexcept {
  if (this != &other) {
    release();
    socket_ = std::move(other.socket_);
    session_ = other.session_;
    other.session_ = nullptr;
  }
  return *this;
}

// The disconnect message travels over the socket, so the socket is reset last. Clearing the
// pointer makes a second call harmless, and a moved-from object skips the session part altogether.
void SshSession::release() {
  if (session_) {
    // A session left in non-blocking mode would answer "try again" and never be freed; the
    // goodbye waits a bounded time for a peer that no longer reads.
    libssh2_session_set_timeout(session_, kSshGoodbyeMillis);
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  socket_.reset();
}

// Needs a completed handshake, since the key comes from it. Only an exact match returns success;
// each other outcome is an error, so a caller that stops on errors cannot go on with an unknown
// host.
Result<void> verify_ssh_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port) {
  std::filesystem::path home = env::home_directory();
  if (home.empty()) return make_error("SSH: home folder not found, cannot read known_hosts");
  std::filesystem::path path = home / ".ssh" / "known_hosts";
  std::string file = path.string();

  std::size_t key_len = 0;
  int key_type = 0;
  // The key bytes belong to the session and are not freed here.
  const char* key = libssh2_session_hostkey(session, &key_len, &key_type);
  if (!key) return make_error("SSH: the server did not present a host key");

  KnownHosts store;
  store.hosts = libssh2_knownhost_init(session);
  if (!store.hosts) return make_error(fmt::format("SSH: known_hosts — {}", ssh_error_text(session)));
  struct stat st {};
  // A file that cannot be found is not an error in itself: the store stays empty, the lookup ends
  // as "not found", and the user gets the message that tells how to record the host.
  if (::stat(file.c_str(), &st) == 0) {
    if (libssh2_knownhost_readfile(store.hosts, file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0)
      return make_error(fmt::format("SSH: cannot read {} — {}", file, ssh_error_text(session)));
  }
  // With a port given, libssh2 looks for an entry written as "[host]:port" and also for the bare
  // host. The flags describe what is passed in, a plain host name and a binary key; hashed host
  // names in the file can still match.
  int check = libssh2_knownhost_checkp(store.hosts, host.c_str(), port, key, key_len,
                                       LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, nullptr);
  switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return make_error(fmt::format(
          "SSH: the host key of {}:{} does NOT match the one in {} — possible man-in-the-middle, connection refused",
          host, port, file));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return make_error(fmt::format(
          "SSH: host {0}:{1} is not in {2} — check its fingerprint with the server's administrator, then record it "
          "(ssh-keyscan -p {1} {0} >> known_hosts)",
          host, port, file));
    default: return make_error(fmt::format("SSH: host key check failed for {}:{}", host, port));
  }
}

Result<SshSession> open_ssh_session(FtpResource resource) {
  std::string address = fmt::format("{}:{}", resource.host, resource.port);
  auto addresses = resolve_tcp(resource.host, resource.port);
  if (!addresses) return make_error(fmt::format("DNS resolution failed for '{}': {}", address, addresses.error()));
  if (addresses->empty()) return make_error(fmt::format("No address found for '{}'", address));
  // Capped so that the limit still fits a signed 64-bit number when expressed in milliseconds.
  std::chrono::seconds limit(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(resource.connect_timeout, std::numeric_limits<std::int64_t>::max() / 1000)));
  auto fd = connect_tcp(addresses->front(), limit);
  if (!fd) return make_error(fmt::format("TCP connection failed to {}: {}", address, fd.error()));
  SocketHandle socket(*fd);

  // In milliseconds, clamped to 32 bits; testing before multiplying avoids an overflow. A timeout
  // of 10 gives 10000, while 4294968 would exceed the range and becomes 4294967295.
  std::uint64_t limit_ms = resource.connect_timeout > UINT32_MAX / 1000 ? UINT32_MAX : resource.connect_timeout * 1000;
  // Zero sets no limits on the socket or on libssh2. Otherwise the value is split for timeval:
  // 4294967295 ms becomes 4294967 s and 295000 µs.
  if (limit_ms > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit_ms % 1000 * 1000);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  ensure_libssh2_initialised();
  LIBSSH2_SESSION* raw = libssh2_session_init();
  if (!raw) return make_error("SSH session error: [Session(-6)] cannot allocate a session");
  // Read before the move on the next line, which hands the descriptor over to the session.
  int sock_fd = socket.get();
  SshSession session(std::move(socket), raw);
  libssh2_session_set_blocking(raw, 1);
  // libssh2 waits on the socket itself in blocking mode; its own limit makes the socket's
  // time limits effective.
  if (limit_ms > 0) libssh2_session_set_timeout(raw, static_cast<long>(std::min<std::uint64_t>(limit_ms, LONG_MAX)));
  if (libssh2_session_handshake(raw, sock_fd) != 0)
    return make_error(fmt::format("SSH handshake failed: {}", ssh_error_text(raw)));

  if (auto verified = verify_ssh_host_key(raw, resource.host, resource.port); !verified)
    return make_error(verified.error());

  // Any type other than "key" is treated as a password login. For a key the password field serves
  // as the passphrase, and when it is absent none is passed.
  if (resource.auth_type == "key") {
    if (!resource.key_path) return make_error("keyPath not specified");
    const char* passphrase = resource.password ? resource.password->c_str() : nullptr;
    if (libssh2_userauth_publickey_fromfile_ex(raw, resource.user.data(), static_cast<unsigned>(resource.user.size()),
                                               nullptr, resource.key_path->c_str(), passphrase) != 0)
      return make_error(fmt::format("SSH key auth failed: {}", ssh_error_text(raw)));
  } else {
    // A missing password becomes an empty one, so the server decides and the failure is reported
    // as a refused login.
    std::string password = resource.password.value_or("");
    if (libssh2_userauth_password_ex(raw, resource.user.data(), static_cast<unsigned>(resource.user.size()),
                                     password.data(), static_cast<unsigned>(password.size()), nullptr) != 0)
      return make_error(fmt::format("SSH password auth failed: {}", ssh_error_text(raw)));
  }
  if (!libssh2_userauth_authenticated(raw)) return make_error("SSH authentication failed");
  // The session cannot be copied, so it is moved into the result and the local one has nothing
  // left to release.
  return session;
}

}  // namespace velmora::connectors
