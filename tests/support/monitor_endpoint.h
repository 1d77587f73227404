/*
 * Runs an HTTP server on its own thread and keeps a copy of what the tests need from each POST to
 * /ingest. The constructor registers the handler, binds a free port and waits until the server
 * runs, so url() can be used at once. Handler and readers share the list under one mutex.
 */
#pragma once
// A monitor endpoint on loopback for tests: records every POST and answers with a fixed status.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/eventually.h"

namespace velmora::test {

class MonitorEndpoint {
 public:
  struct Request {
    std::string body, content_type, authorization;
    // Tells a missing header from an empty one, as both leave authorization empty.
    bool has_authorization = false;
  };

  explicit MonitorEndpoint(int status) {
    server_.Post("/ingest", [this, status](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.body, req.get_header_value("Content-Type"),
                           req.get_header_value("Authorization"), req.has_header("Authorization")});
      res.status = status;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!eventually([this] { return server_.is_running(); })) throw std::runtime_error("the monitor endpoint did not start");
  }
  ~MonitorEndpoint() {
    // Must precede the join: it makes the listening call return.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest"; }
  // Returns a copy, so callers can inspect it while more requests arrive.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace velmora::test
