#pragma once
// Resolving "host:port" and opening TCP connections, shared by the FTP and SSH clients. Error
// texts are the system's own (strerror / gai_strerror) so callers can frame them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "base/result.h"
#include "base/text_file.h"

namespace velmora::connectors {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// "{host}:{port}"; an IPv6 literal is bracketed so the text parses back.
std::string address_text(const std::string& host, std::uint16_t port);

// Every address the system resolver gives for host and port, in its order. The error is the
// resolver's text; an empty list is a success.
Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, std::uint16_t port);

// A connected, blocking socket, or the system's error text. With a time limit the connect
// waits at most that long ("connection timed out"); a zero limit refuses to wait at all.
Result<int> connect_tcp(const SocketAddress& address, std::optional<std::chrono::seconds> limit);

// The numeric host of an address (no port), for connecting back to the same peer.
SocketAddress with_port(const SocketAddress& address, std::uint16_t port);
Result<SocketAddress> peer_address(int fd);

// Owns one socket descriptor.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle();
  SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace velmora::connectors
