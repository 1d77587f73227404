#pragma once
// Loopback stand-ins for peers that misbehave: a port nothing listens on, and a listener that
// takes one connection, reads what the client sends and never answers, noting when the client
// closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace velmora::test {

// A socket bound to a free loopback port (its number in *port), listening when `backlog` > 0.
inline int bind_loopback_socket(std::uint16_t* port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog > 0) ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits until the socket is readable (true) or `stop` is set (false), looking at `stop` every
// 50 ms: the serving loop of a scripted peer.
inline bool wait_readable_unless(int fd, const std::atomic<bool>& stop) {
  pollfd p{fd, POLLIN, 0};
  while (!stop)
    if (::poll(&p, 1, 50) > 0) return true;
  return false;
}

// A loopback port nothing listens on (bound once for its number, then let go).
inline int closed_loopback_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback_socket(&port, 0));
  return port;
}

class SilentPeer {
 public:
  SilentPeer() {
    std::uint16_t port = 0;
    listener_ = bind_loopback_socket(&port, 4);
    port_ = port;
    thread_ = std::thread([this] {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      while (::recv(conn, buf, sizeof buf, 0) > 0) got_request = true;
      client_closed = true;
      ::close(conn);
    });
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  ~SilentPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

  std::atomic<bool> got_request{false};
  std::atomic<bool> client_closed{false};

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::test
