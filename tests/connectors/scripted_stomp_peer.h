#pragma once
// A small STOMP peer on loopback whose answers a test scripts, for the handshake replies and
// broker failures that a real broker will not give on demand. It serves one connection at a
// time, records every frame it receives (the bytes before the frame's NUL), and writes the
// script's answer to each. The frames are read once the client has closed what it opened: a
// client that sends DISCONNECT and leaves may end its node before this peer has read the frame.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_peers.h"

namespace velmora::connectors::test {

class ScriptedStompPeer {
 public:
  // The bytes to answer a frame with (NUL bytes included by the script); an answer that ends
  // with kClose closes the connection after the bytes before it; an empty one sends nothing.
  using Script = std::function<std::string(const std::string& frame)>;
  static inline const std::string kClose = std::string("\x01close", 6);

  explicit ScriptedStompPeer(Script script)
      : script_(std::move(script)), listener_(velmora::test::bind_loopback_socket(&port_, 16)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedStompPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> frames() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (closed_ < connections_ && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int connections() const { return connections_; }

 private:
  bool wait_readable(int fd) { return velmora::test::wait_readable_unless(fd, stop_); }
  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string pending;
      bool open = true;
      while (open && wait_readable(fd)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nul; open && (nul = pending.find('\0')) != std::string::npos;) {
          std::string frame = pending.substr(0, nul);
          pending.erase(0, nul + 1);
          {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
          }
          std::string answer = script_(frame);
          if (answer.ends_with(kClose)) {
            answer.resize(answer.size() - kClose.size());
            open = false;
          }
          if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      if (!open) {
        // A broker that goes away ends the stream (EOF), and what the client sent meanwhile is
        // never read: closing with those bytes unread would reset the connection instead, and
        // the client would report a reset or an end depending on which it saw first.
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        while (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
      ++closed_;
    }
  }

  Script script_;
  std::uint16_t port_ = 0;  // before listener_: binding the listener sets it
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
};

// "CONNECTED" with version 1.2 and its NUL: the usual answer to CONNECT.
inline std::string stomp_connected_frame() { return std::string("CONNECTED\nversion:1.2\n\n\0", 25); }
// A frame's bytes with its NUL.
inline std::string stomp_bytes(const std::string& text) { return text + std::string(1, '\0'); }

}  // namespace velmora::connectors::test
