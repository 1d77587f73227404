// The sink_http node in lane sessions against a loopback server: one request per row in
// order, the summary row, and the sixth failed row that fails the node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "nodes/http_node_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::StartsWith;

class SinkHttpNode : public HttpNodeTest {
 protected:
  void SetUp() override {
    HttpNodeTest::SetUp();
    // Answers with the status the row's field `answer` names, else 201.
    on("/hook", [](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      res.status = body && body->is_object() && body->contains("answer") ? (*body)["answer"].get<int>() : 201;
    });
    server_.start();
  }
  // n rows {n, target}; the rows whose n is listed go where nothing listens.
  Json rows_to(int n, std::set<int> refused) {
    Json rows = Json::array();
    for (int i = 1; i <= n; ++i) rows.push_back(Json{{"n", i}, {"target", refused.count(i) ? refused_url() : url("/hook")}});
    return rows;
  }
};

TEST_F(SinkHttpNode, EveryRowIsPostedInOrderAndSummed) {
  auto run = run_node("sink_http", {{"url", "${target}"}, {"method", "post"}}, rows_to(10, {}));
  ASSERT_TRUE(run) << run.error();
  auto requests = seen();
  ASSERT_EQ(requests.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].body, fmt::format(R"({{"n":{},"target":"{}"}})", i + 1, url("/hook")));
    EXPECT_EQ(requests[i].content_type, "application/json");
  }
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"HTTP: 10 sent, 0 errors"}));
  auto got = out();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].names(), (std::vector<std::string>{"_http_sent", "_http_errors", "url", "completed_at"}));
  EXPECT_EQ(int_field(got[0], "_http_sent"), 10);
  EXPECT_EQ(int_field(got[0], "_http_errors"), 0);
  EXPECT_EQ(text_field(got[0], "url"), "${target}");
  EXPECT_EQ(got[0].values[3].kind(), plan::ValueKind::DateTime);
  EXPECT_TRUE(std::regex_match(text_field(got[0], "completed_at"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?([+-]\d\d:\d\d|Z))")))
      << text_field(got[0], "completed_at");
  EXPECT_EQ(run->at("n").rows_in, 10u);
  EXPECT_EQ(run->at("n").rows_out, 10u);
}

TEST_F(SinkHttpNode, FiveFailedRowsAreToleratedTheSixthFailsTheNode) {
  auto five = run_node("sink_http", {{"url", "${target}"}}, rows_to(8, {2, 4, 5, 6, 8}));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(five->at("n").rows_in, 8u);
  EXPECT_EQ(five->at("n").rows_out, 3u);
  EXPECT_EQ(five->at("n").rows_rejected, 5u);
  auto errors = logs("error");
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_THAT(errors[0], StartsWith("HTTP: sending row 2 failed — HTTP failed after 1 attempts: "));
  EXPECT_THAT(errors[4], StartsWith("HTTP: sending row 8 failed — "));
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"HTTP: 3 sent, 5 errors"}));
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(int_field(out()[0], "_http_errors"), 5);

  // The sixth failure ends the node at once: rows 7 to 9 are never sent, no summary.
  sink().clear();
  forget_requests();
  auto six = run_node("sink_http", {{"url", "${target}"}}, rows_to(9, {1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "Node n failed: sink_http n: too many send errors (6)");
  EXPECT_EQ(node_events<monitor::NodeFailed>("n").at(0).error, "sink_http n: too many send errors (6)");
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(out().empty());
}

TEST_F(SinkHttpNode, AFinalAnswerOutside2xxIsASendError) {
  // Row 2 gets 500 twice (one retry), row 3 a 404: the peer took neither.
  Json rows = rows_to(4, {});
  rows[1]["answer"] = 500;
  rows[2]["answer"] = 404;
  auto run = run_node("sink_http", {{"url", "${target}"}, {"method", "post"}, {"retryCount", 1}, {"retryDelay", 0},
                                    {"retryCodes", "500"}},
                      rows);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(seen().size(), 5u);
  EXPECT_EQ(logs("error"), (std::vector<std::string>{"HTTP: sending row 2 failed — HTTP 500",
                                                     "HTTP: sending row 3 failed — HTTP 404"}));
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"HTTP: 2 sent, 2 errors"}));
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(int_field(out()[0], "_http_sent"), 2);
  EXPECT_EQ(int_field(out()[0], "_http_errors"), 2);
  EXPECT_EQ(run->at("n").rows_out, 2u);
  EXPECT_EQ(run->at("n").rows_rejected, 2u);

  // They count against the tolerated errors like rows that found no peer.
  sink().clear();
  Json failing = rows_to(7, {});
  for (auto& row : failing) row["answer"] = 503;
  auto six = run_node("sink_http", {{"url", "${target}"}, {"method", "post"}}, failing);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "Node n failed: sink_http n: too many send errors (6)");
}

TEST_F(SinkHttpNode, EmptyInputAndNoOutput) {
  auto empty = run_node("sink_http", {{"url", url("/hook")}}, Json::array());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(seen().empty());
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(int_field(out()[0], "_http_sent"), 0);
  EXPECT_EQ(int_field(out()[0], "_http_errors"), 0);

  // Without an output the rows are still delivered.
  sink().clear();
  auto no_output = run_node("sink_http", {{"url", "${target}"}}, rows_to(2, {}), false);
  ASSERT_TRUE(no_output) << no_output.error();
  EXPECT_EQ(seen().size(), 2u);

  auto no_input = run_node("sink_http", {{"url", url("/hook")}});
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error(), "Node n failed: sink_http n requires a connected input");
}

TEST_F(SinkHttpNode, OnlySettingsNoRequestReadsAreReportedUnused) {
  // The request settings are read per request, after the report: they count as known; the
  // paging settings only for the kinds that follow pages.
  const Json props{{"url", url("/hook")},        {"method", "POST"}, {"retryCodes", "503"}, {"oauth2Scope", "s"},
                   {"passthroughInput", true}, {"pagination", "page"}, {"colour", "red"}};
  for (const char* kind : {"sink_http", "http_request", "source_http"}) {
    SCOPED_TRACE(kind);
    ::testing::internal::CaptureStderr();
    auto run = run_node(kind, props, Json::array());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run) << run.error();
    const std::string unused = std::string(kind) == "sink_http" ? "colour, pagination, passthroughInput" : "colour";
    EXPECT_THAT(err, ::testing::HasSubstr(fmt::format("[spec][{}] n: 7 props received, unused: {}", kind, unused)));
  }
}

}  // namespace
}  // namespace velmora::engine::test
