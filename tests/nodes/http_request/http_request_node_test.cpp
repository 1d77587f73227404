// The http_request node in lane sessions against a loopback server: one call per input row
// joined with the row's fields, and error rows for the calls that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/http_node_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::StartsWith;

class HttpRequestNode : public HttpNodeTest {
 protected:
  void SetUp() override {
    HttpNodeTest::SetUp();
    // Three records for every order.
    on(R"(/orders/(\w+)/lines)", [](const httplib::Request& req, httplib::Response& res) {
      Json lines = Json::array();
      for (int i = 1; i <= 3; ++i) lines.push_back(Json{{"line", i}, {"x", "not listed"}});
      res.set_content(json::to_compact(Json{{"order", req.matches[1].str()}, {"lines", lines}}), "application/json");
    });
    // Two records, and a next page where nothing listens.
    on("/paged", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Link", "<" + refused_url() + ">; rel=\"next\"");
      res.set_content(R"([{"line": 1}, {"line": 2}])", "application/json");
    });
    server_.start();
  }
};

TEST_F(HttpRequestNode, EachInputRowIsCalledAndJoined) {
  Json rows = Json::array({{{"order", "o1"}, {"status_code", 999}, {"who", "ann"}}, {{"order", "o2"}, {"who", "bob"}}});
  auto run = run_node("http_request", {{"url", url("/orders/${order}/lines")}, {"jsonPath", "lines"},
                                       {"customFields", R"([{"name":"line"}])"}},
                      rows);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/orders/o1/lines", "/orders/o2/lines"}));
  auto got = out();
  ASSERT_EQ(got.size(), 6u);
  // The input's fields follow the answer's; its status_code does not replace the answer's.
  EXPECT_EQ(got[0].names(), (std::vector<std::string>{"status_code", "content_type", "latency_ms", "headers", "line",
                                                       "order", "who"}));
  EXPECT_EQ(int_field(got[0], "status_code"), 200);
  EXPECT_EQ(int_field(got[2], "line"), 3);
  EXPECT_EQ(text_field(got[3], "order"), "o2");
  EXPECT_EQ(text_field(got[5], "who"), "bob");
  EXPECT_EQ(run->at("n").rows_in, 2u);
  EXPECT_EQ(run->at("n").rows_out, 6u);
  EXPECT_EQ(run->at("n").rows_rejected, 0u);
}

TEST_F(HttpRequestNode, FailedCallsBecomeErrorRows) {
  // Five calls that cannot connect among good ones: five error rows, the node goes on.
  Json rows = Json::array();
  for (int i = 0; i < 7; ++i)
    rows.push_back(Json{{"base", i == 0 || i == 6 ? url("") : refused_base()}, {"order", fmt::format("o{}", i)}});
  auto run = run_node("http_request", {{"url", "${base}/orders/${order}/lines"}, {"jsonPath", "$.lines"},
                                       {"passthroughInput", false}},
                      rows);
  ASSERT_TRUE(run) << run.error();
  auto got = out();
  ASSERT_EQ(got.size(), 3u + 5u + 3u);
  for (std::size_t i = 3; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Without passthrough an error row holds its five fields only.
    EXPECT_EQ(got[i].names(), (std::vector<std::string>{"status_code", "content_type", "latency_ms", "headers", "_error"}));
    EXPECT_EQ(int_field(got[i], "status_code"), 0);
    EXPECT_EQ(text_field(got[i], "content_type"), "");
    EXPECT_THAT(text_field(got[i], "_error"), StartsWith("HTTP failed after 1 attempts: "));
  }
  EXPECT_EQ(int_field(got[8], "line"), 1);
  EXPECT_EQ(run->at("n").rows_in, 7u);
  EXPECT_EQ(run->at("n").rows_out, 11u);
  EXPECT_EQ(run->at("n").rows_rejected, 5u);
  EXPECT_EQ(logs("error").size(), 5u);
  EXPECT_TRUE(node_events<monitor::NodeFailed>("n").empty());
}

TEST_F(HttpRequestNode, EachPageLeavesBeforeTheNextIsRead) {
  // The second page fails: the first page's rows have left already, the error row follows.
  auto run = run_node("http_request", {{"url", url("/paged")}, {"pagination", "link"}, {"passthroughInput", false}},
                      Json::array({{{"id", 1}}}));
  ASSERT_TRUE(run) << run.error();
  auto got = out();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(int_field(got[0], "line"), 1);
  EXPECT_EQ(int_field(got[1], "line"), 2);
  EXPECT_THAT(text_field(got[2], "_error"), StartsWith("HTTP failed after 1 attempts: "));
  EXPECT_EQ(run->at("n").rows_rejected, 1u);
}

TEST_F(HttpRequestNode, NoOutputNoInputAndNoUrl) {
  auto quiet = run_node("http_request", {{"url", url("/orders/x/lines")}}, Json::array({{{"a", 1}}}), false);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(seen().empty());

  auto no_input = run_node("http_request", {{"url", url("/orders/x/lines")}});
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error(), "Node n failed: http_request n requires a connected input");

  auto no_url = run_node("http_request", {{"url", ""}}, Json::array({{{"a", 1}}}));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), "Node n failed: http_request n: URL not configured");
}

}  // namespace
}  // namespace velmora::engine::test
