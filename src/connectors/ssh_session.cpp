#include "connectors/ssh_session.h"

#include <climits>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/environment.h"

namespace velmora::connectors {

namespace {

int known_host_key_bits(int host_key_type) {
  switch (host_key_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
  }
}

struct KnownHosts {
  LIBSSH2_KNOWNHOSTS* hosts = nullptr;
  ~KnownHosts() {
    if (hosts) libssh2_knownhost_free(hosts);
  }
};

// Appends one entry for host:port to the file, creating ~/.ssh (0700) and the file (0600).
Result<void> record_host_key(LIBSSH2_KNOWNHOSTS* hosts, const std::filesystem::path& path, const std::string& host,
                             std::uint16_t port, const char* key, std::size_t key_len, int key_type) {
  int key_bits = known_host_key_bits(key_type);
  if (key_bits == 0) return make_error("unsupported host key type");
  std::string name = port == 22 ? host : fmt::format("[{}]:{}", host, port);
  libssh2_knownhost* entry = nullptr;
  if (libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key, key_len, nullptr, 0,
                             LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits, &entry) != 0)
    return make_error("cannot build the entry");
  std::string line(8192, '\0');
  std::size_t written = 0;
  if (libssh2_knownhost_writeline(hosts, entry, line.data(), line.size(), &written, LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return make_error("cannot write the entry");
  line.resize(written);
  if (line.empty() || line.back() != '\n') line += '\n';

  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(files::system_error_text(errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(files::system_error_text(errno));
  ::flock(fd, LOCK_EX);
  // A file that does not end its last line would glue the new entry to it.
  struct stat st {};
  std::string out = line;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out = "\n" + line;
  }
  ssize_t rc = ::write(fd, out.data(), out.size());
  int err = errno;
  if (rc == static_cast<ssize_t>(out.size())) ::fsync(fd);
  ::close(fd);
  if (rc != static_cast<ssize_t>(out.size())) return make_error(files::system_error_text(rc < 0 ? err : EIO));
  return {};
}

}  // namespace

Result<HostKeyPolicy> parse_host_key_policy(std::string_view text) {
  if (text == "accept-new") return HostKeyPolicy::AcceptNew;
  if (text == "strict") return HostKeyPolicy::Strict;
  if (text == "off") return HostKeyPolicy::Off;
  return make_error(fmt::format("SSH: hostKeyCheck '{}' is not supported (use accept-new, strict or off)", text));
}

void ensure_libssh2_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string ssh_error_text(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  int code = libssh2_session_last_error(session, &message, &length, 0);
  return fmt::format("[Session({})] {}", code, message ? std::string_view(message, length) : std::string_view());
}

SshSession::~SshSession() { release(); }

SshSession& SshSession::operator=(SshSession&& other) noexcept {
  if (this != &other) {
    release();
    socket_ = std::move(other.socket_);
    session_ = other.session_;
    other.session_ = nullptr;
  }
  return *this;
}

void SshSession::release() {
  if (session_) {
    libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  socket_.reset();
}

Result<void> verify_ssh_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port,
                                 HostKeyPolicy policy) {
  if (policy == HostKeyPolicy::Off) return {};
  std::filesystem::path home = env::home_directory();
  if (home.empty()) return make_error("SSH: home folder not found, cannot read known_hosts");
  std::filesystem::path path = home / ".ssh" / "known_hosts";
  std::string file = path.string();

  std::size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_len, &key_type);
  if (!key) return make_error("SSH: the server did not present a host key");

  KnownHosts store;
  store.hosts = libssh2_knownhost_init(session);
  if (!store.hosts) return make_error(fmt::format("SSH: known_hosts — {}", ssh_error_text(session)));
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (libssh2_knownhost_readfile(store.hosts, file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0)
      return make_error(fmt::format("SSH: cannot read {} — {}", file, ssh_error_text(session)));
  }
  int check = libssh2_knownhost_checkp(store.hosts, host.c_str(), port, key, key_len,
                                       LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, nullptr);
  switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return make_error(fmt::format(
          "SSH: the host key of {}:{} does NOT match the one in {} — possible man-in-the-middle, connection refused",
          host, port, file));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      if (policy == HostKeyPolicy::Strict)
        return make_error(fmt::format(
            "SSH: host {0}:{1} is not in {2} — check its fingerprint with the server's administrator, then record it "
            "(ssh-keyscan -p {1} {0} >> known_hosts)",
            host, port, file));
      if (auto recorded = record_host_key(store.hosts, path, host, port, key, key_len, key_type); !recorded)
        return make_error(
            fmt::format("SSH: cannot record the host key of {}:{} in {} — {}", host, port, file, recorded.error()));
      return {};
    default: return make_error(fmt::format("SSH: host key check failed for {}:{}", host, port));
  }
}

Result<SshSession> open_ssh_session(FtpResource resource) {
  auto policy = parse_host_key_policy(resource.host_key_check);
  if (!policy) return make_error(policy.error());
  std::string address = fmt::format("{}:{}", resource.host, resource.port);
  auto addresses = resolve_tcp(resource.host, resource.port);
  if (!addresses) return make_error(fmt::format("DNS resolution failed for '{}': {}", address, addresses.error()));
  if (addresses->empty()) return make_error(fmt::format("No address found for '{}'", address));
  std::chrono::seconds limit(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(resource.connect_timeout, std::numeric_limits<std::int64_t>::max() / 1000)));
  auto fd = connect_tcp(addresses->front(), limit);
  if (!fd) return make_error(fmt::format("TCP connection failed to {}: {}", address, fd.error()));
  SocketHandle socket(*fd);

  std::uint64_t limit_ms = resource.connect_timeout > UINT32_MAX / 1000 ? UINT32_MAX : resource.connect_timeout * 1000;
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
  int sock_fd = socket.get();
  SshSession session(std::move(socket), raw);
  libssh2_session_set_blocking(raw, 1);
  // libssh2 waits on the socket itself in blocking mode; its own limit makes the socket's
  // time limits effective.
  if (limit_ms > 0) libssh2_session_set_timeout(raw, static_cast<long>(std::min<std::uint64_t>(limit_ms, LONG_MAX)));
  if (libssh2_session_handshake(raw, sock_fd) != 0)
    return make_error(fmt::format("SSH handshake failed: {}", ssh_error_text(raw)));

  if (auto verified = verify_ssh_host_key(raw, resource.host, resource.port, *policy); !verified)
    return make_error(verified.error());

  if (resource.auth_type == "key") {
    if (!resource.key_path) return make_error("keyPath not specified");
    const char* passphrase = resource.password ? resource.password->c_str() : nullptr;
    if (libssh2_userauth_publickey_fromfile_ex(raw, resource.user.data(), static_cast<unsigned>(resource.user.size()),
                                               nullptr, resource.key_path->c_str(), passphrase) != 0)
      return make_error(fmt::format("SSH key auth failed: {}", ssh_error_text(raw)));
  } else {
    std::string password = resource.password.value_or("");
    if (libssh2_userauth_password_ex(raw, resource.user.data(), static_cast<unsigned>(resource.user.size()),
                                     password.data(), static_cast<unsigned>(password.size()), nullptr) != 0)
      return make_error(fmt::format("SSH password auth failed: {}", ssh_error_text(raw)));
  }
  if (!libssh2_userauth_authenticated(raw)) return make_error("SSH authentication failed");
  return session;
}

}  // namespace velmora::connectors
