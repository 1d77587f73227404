#pragma once
// A small FTP server on loopback whose replies a test scripts, for the exact command
// sequences and failure replies that a real server will not produce on demand. Plain FTP only.
// It serves one control connection at a time, records every command line, answers PASV with
// an address other than its own (clients must connect back to the control peer), and runs a
// data transfer after any reply that starts with "150": RETR, LIST and MLSD send the scripted
// listing or file, STOR and APPE store what arrives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_peers.h"

namespace velmora::connectors::test {

class ScriptedFtpServer {
 public:
  // Reply text for one command line ("" closes the connection without a reply). The greeting
  // is asked for with the line "<greeting>".
  using Script = std::function<std::string(const std::string& line)>;

  explicit ScriptedFtpServer(Script script) : script_(std::move(script)) {
    listener_ = listen_any(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedFtpServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  void set_data(const std::string& command_line, std::string bytes) {
    std::lock_guard lock(mutex_);
    data_[command_line] = std::move(bytes);
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::string stored(const std::string& command_line) const {
    std::lock_guard lock(mutex_);
    auto it = stored_.find(command_line);
    return it == stored_.end() ? std::string() : it->second;
  }

 private:
  static int listen_any(std::uint16_t* port) { return velmora::test::bind_loopback_socket(port, 8); }
  static void send_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  static bool read_line(int fd, std::string& pending, std::string& line) {
    for (;;) {
      auto nl = pending.find("\r\n");
      if (nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        return true;
      }
      char buf[1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve() {
    while (!stop_) {
      int control = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (control < 0) return;
      handle(control);
      ::close(control);
    }
  }

  void handle(int control) {
    send_all(control, script_("<greeting>"));
    std::string pending, line;
    int passive = -1;
    while (read_line(control, pending, line)) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      if (line == "PASV") {
        std::uint16_t p = 0;
        passive = listen_any(&p);
        send_all(control, "227 Entering Passive Mode (10,9,8,7," + std::to_string(p / 256) + "," +
                              std::to_string(p % 256) + ")\r\n");
        continue;
      }
      std::string reply = script_(line);
      if (reply.empty()) break;
      send_all(control, reply);
      if (reply.rfind("150", 0) == 0 && passive >= 0) {
        int data = ::accept4(passive, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(passive);
        passive = -1;
        if (line.rfind("STOR", 0) == 0 || line.rfind("APPE", 0) == 0) {
          std::string got;
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(data, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
          std::lock_guard lock(mutex_);
          stored_[line] += got;
        } else {
          std::string bytes;
          {
            std::lock_guard lock(mutex_);
            bytes = data_[line];
          }
          send_all(data, bytes);
        }
        ::close(data);
        send_all(control, "226 Transfer complete.\r\n");
      }
      if (line == "QUIT") break;
    }
    if (passive >= 0) ::close(passive);
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> data_;
  std::map<std::string, std::string> stored_;
  std::vector<std::string> commands_;
};

}  // namespace velmora::connectors::test
