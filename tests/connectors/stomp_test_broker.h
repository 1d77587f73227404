#pragma once
// The ActiveMQ test broker that scripts/test-services.sh starts (its address and test user
// from the environment), destination names no other test uses, and a plain blocking publisher
// so a test can put messages on a queue or topic without the code under test.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/json.h"

namespace velmora::connectors::test {

struct StompTestBroker {
  std::string host, user, password;
  int port = 0;

  static std::optional<StompTestBroker> from_env() {
    const char* host = std::getenv("VELMORA_STOMP_HOST");
    const char* port = std::getenv("VELMORA_STOMP_PORT");
    const char* user = std::getenv("VELMORA_STOMP_USER");
    const char* password = std::getenv("VELMORA_STOMP_PASSWORD");
    if (!host || !port || !user || !password) return std::nullopt;
    return StompTestBroker{host, user, password, std::atoi(port)};
  }

  // Node props that reach the broker as the test user, with the extra members.
  json::Json props(json::Json extra = json::Json::object()) const {
    json::Json p{{"host", host}, {"port", port}, {"username", user}, {"password", password}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }

  // Sends every body to the destination, each with a receipt waited for; false on any failure.
  bool publish(const std::string& destination, const std::vector<std::string>& bodies) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              exchange(fd, "CONNECT\naccept-version:1.2\nhost:/\nlogin:" + user + "\npasscode:" + password + "\n\n", "CONNECTED");
    for (std::size_t i = 0; ok && i < bodies.size(); ++i)
      ok = exchange(fd,
                    "SEND\ndestination:" + destination + "\nreceipt:p" + std::to_string(i) +
                        "\ncontent-length:" + std::to_string(bodies[i].size()) + "\n\n" + bodies[i],
                    "RECEIPT");
    ::close(fd);
    return ok;
  }

 private:
  // Writes the frame and reads up to the NUL of the answer, which must begin with `expected`.
  static bool exchange(int fd, const std::string& frame, const std::string& expected) {
    const std::string bytes = frame + std::string(1, '\0');
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    std::string answer;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
      if (c == '\0') break;
      if (answer.empty() && (c == '\n' || c == '\r')) continue;
      answer += c;
    }
    return answer.starts_with(expected);
  }
};

// A destination name no other test (or earlier run) uses.
inline std::string unique_stomp_name(const std::string& prefix) {
  std::random_device rd;
  return prefix + "." + std::to_string(rd()) + std::to_string(rd());
}

}  // namespace velmora::connectors::test
