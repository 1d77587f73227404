/*
 * Resolves host names and opens TCP sockets with blocking system calls. resolve_tcp yields a list
 * of addresses, and connect_tcp tries one of them, so going on to the next is left to the caller.
 * While connecting, a SocketHandle owns the descriptor and closes it on each failing return; on
 * success the bare descriptor passes to the caller, who must close it. peer_address and with_port
 * together give the address for a second connection to the same peer.
 */
#include "connectors/tcp_connect.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::connectors {

std::string address_text(const std::string& host, std::uint16_t port) {
  // "::1" with port 61613 becomes "[::1]:61613"; a host already in brackets is not wrapped twice.
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  std::string service = std::to_string(port);
  std::string name = host;
  // The resolver takes an IPv6 literal without brackets.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno, which has to be read before another call changes it.
    if (rc == EAI_SYSTEM) return make_error(files::system_error_text(errno));
    return make_error(::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    SocketAddress s;
    // Copied out, because freeaddrinfo releases the whole list below.
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<int> connect_tcp(const SocketAddress& address, std::optional<std::chrono::seconds> limit) {
  SocketHandle sock(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return make_error(files::system_error_text(errno));
  if (!limit) {
    int rc;
    do rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return make_error(files::system_error_text(errno));
    return sock.release();
  }
  // Non-blocking mode makes connect return at once, so that poll can bound the wait. The old flags
  // are put back on success.
  int flags = ::fcntl(sock.get(), F_GETFL, 0);
  ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0) {
    if (errno != EINPROGRESS) return make_error(files::system_error_text(errno));
    if (limit->count() == 0) return make_error("cannot set a 0 duration timeout");
    pollfd p{sock.get(), POLLOUT, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
    // poll takes an int. A limit of 3,000,000 seconds is 3,000,000,000 ms and is cut to
    // 2,147,483,647.
    int wait_ms = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    int n;
    do n = ::poll(&p, 1, wait_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return make_error(files::system_error_text(errno));
    if (n == 0) return make_error("connection timed out");
    // A socket also turns writable when its connect fails, so SO_ERROR tells the real outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return make_error(files::system_error_text(err));
  }
  ::fcntl(sock.get(), F_SETFL, flags);
  // Released so that the handle's destructor does not close the connected socket.
  return sock.release();
}

SocketAddress with_port(const SocketAddress& address, std::uint16_t port) {
  SocketAddress out = address;
  if (out.family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  return out;
}

Result<SocketAddress> peer_address(int fd) {
  SocketAddress out;
  // getpeername reads this as the room available and overwrites it with the real length.
  out.length = sizeof out.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0)
    return make_error(files::system_error_text(errno));
  return out;
}

SocketHandle::~SocketHandle() { reset(); }

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  // On self-assignment reset would close the very descriptor about to be taken over.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void SocketHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the handle empty, so a second reset or the destructor does not close a number the system
  // may have given out again.
  fd_ = -1;
}

}  // namespace velmora::connectors
