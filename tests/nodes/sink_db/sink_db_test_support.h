#pragma once
// What the sink_db suites share: reading a table back through a source_db node, and the body
// driven directly on channels of the test's own.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "nodes/sink_db/sink_db_node.h"

namespace velmora::nodes::sink_db::test {

class SinkDbLaneTest : public engine::test::EngineTest {
 protected:
  // The rows of a query, read by a source_db node, as "field=value,..." with fields sorted.
  std::vector<std::string> query_lines(json::Json resource, const std::string& sql) {
    using engine::test::edge;
    using engine::test::lane;
    using engine::test::node;
    engine::test::sink().clear();
    json::Json spec{{"props", json::Json{{"query", sql}}}, {"resource", std::move(resource)},
                    {"config", json::Json::object()}, {"resourceId", "q1"}};
    auto r = run_session(lane("Q", {node("q", "source_db", json::Json::object(), spec), node("c", "test_collector")},
                              {edge("q", "output", "c", "input")}));
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    for (const plan::Row& row : engine::test::sink().rows_of("c")) {
      std::vector<std::string> parts;
      for (std::size_t i = 0; i < row.size(); ++i)
        parts.push_back(row.names()[i] + "=" + plan::value_to_text(row.values[i]));
      std::sort(parts.begin(), parts.end());
      std::string line;
      for (const auto& p : parts) line += (line.empty() ? "" : ",") + p;
      out.push_back(line);
    }
    return out;
  }
};

// The body of node "sd" with the given settings envelope, input and optional output.
inline asio::awaitable<Result<monitor::NodeStats>> run_sink_db_body(json::Json settings, engine::PortReceiver input,
                                                                    std::optional<engine::PortSender> output) {
  engine::NodeContext ctx;
  ctx.source.node_id = "sd";
  ctx.settings_json = std::move(settings);
  ctx.config = json::Json::object();
  engine::NodePorts ports;
  ports.main_input.emplace(std::move(input));
  ports.main_output = std::move(output);
  auto body = run_sink_db(std::move(ctx), std::move(ports));
  co_return co_await std::move(body);
}

}  // namespace velmora::nodes::sink_db::test
