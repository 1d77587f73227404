#pragma once
// Loopback TCP sockets for tests of peers that are down or never answer.
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback port nothing listens on (bound once for its number, then let go).
inline int closed_loopback_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback_socket(&port, 0));
  return port;
}

}  // namespace velmora::test
