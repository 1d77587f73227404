#pragma once
// Lane sessions with an HTTP node against a cpp-httplib server on loopback that records every
// request it answers.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "support/loopback_http_server.h"
#include "support/loopback_peers.h"

namespace velmora::engine::test {

class HttpNodeTest : public EngineTest {
 protected:
  struct Seen {
    std::string method, target, body, content_type;
  };

  void TearDown() override { server_.stop(); }

  // Answers GET and POST on the pattern, recording each request before the handler runs.
  template <class Handler>
  void on(const std::string& pattern, Handler handler) {
    auto recorded = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type")});
      }
      handler(req, res);
    };
    server_.server.Get(pattern, recorded);
    server_.server.Post(pattern, recorded);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.target);
    return out;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // A loopback address where nothing listens: every request to it fails to connect.
  std::string refused_base() const { return fmt::format("http://127.0.0.1:{}", refused_port_); }
  std::string refused_url() const { return refused_base() + "/nothing"; }

  // The node `n` of the kind with the props; `rows` (when given) arrive on its input from a
  // test_rows node; a collector `c` reads its output unless `output` is false.
  Result<SessionNodeStats> run_node(const std::string& kind, json::Json props, json::Json rows = nullptr,
                                    bool output = true) {
    std::vector<plan::NodePlan> nodes{node("n", kind, json::Json::object(), json::Json{{"props", std::move(props)}})};
    std::vector<plan::EdgePlan> edges;
    if (output) {
      nodes.push_back(node("c", "test_collector"));
      edges.push_back(edge("n", "output", "c", "input"));
    }
    if (!rows.is_null()) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src", "output", "n", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<plan::Row> out() { return sink().rows_of("c"); }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("n"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }

  velmora::test::LoopbackHttpServer server_;
  int refused_port_ = velmora::test::closed_loopback_port();
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace velmora::engine::test
