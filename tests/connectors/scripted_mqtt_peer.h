#pragma once
// A small MQTT peer on loopback whose answers a test scripts, for the broker behaviour a real
// broker will not give on demand (a publish never acknowledged, a subscription refused). It
// serves one connection at a time, answers CONNECT with an accepting CONNACK and PINGREQ with
// PINGRESP, and writes the script's answer to every other packet.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_peers.h"

namespace velmora::connectors::test {

class ScriptedMqttPeer {
 public:
  // The bytes to answer a packet with: its first byte (type and flags) and what follows the
  // remaining length. An empty answer sends nothing.
  using Script = std::function<std::string(unsigned char first, const std::string& body)>;

  explicit ScriptedMqttPeer(Script script)
      : script_(std::move(script)), listener_(velmora::test::bind_loopback_socket(&port_, 16)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedMqttPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // SUBACK for the SUBSCRIBE body with one return code per filter.
  static std::string suback(const std::string& subscribe_body, unsigned char code) {
    return std::string{'\x90', '\x03', subscribe_body[0], subscribe_body[1], static_cast<char>(code)};
  }

 private:
  bool wait_readable(int fd) { return velmora::test::wait_readable_unless(fd, stop_); }
  // One whole packet from the front of `pending`: its first byte and body; false when more
  // bytes are needed.
  static bool take_packet(std::string& pending, unsigned char* first, std::string* body) {
    std::size_t length = 0, at = 1;
    for (int shift = 0;; shift += 7, ++at) {
      if (at >= pending.size()) return false;
      const auto b = static_cast<unsigned char>(pending[at]);
      length |= static_cast<std::size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (pending.size() < at + 1 + length) return false;
    *first = static_cast<unsigned char>(pending[0]);
    *body = pending.substr(at + 1, length);
    pending.erase(0, at + 1 + length);
    return true;
  }
  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string pending;
      bool open = true;
      while (open && wait_readable(fd)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        unsigned char first = 0;
        std::string body;
        while (open && take_packet(pending, &first, &body)) {
          std::string answer;
          if (first >> 4 == 1) {
            answer = std::string("\x20\x02\x00\x00", 4);  // CONNACK, accepted
          } else if (first >> 4 == 12) {
            answer = std::string("\xD0\x00", 2);  // PINGRESP
          } else if (first >> 4 == 14) {
            open = false;  // DISCONNECT
          } else {
            answer = script_(first, body);
          }
          if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  Script script_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace velmora::connectors::test
