// The source_http node in lane sessions against a loopback server: pages of every paging mode
// and where they stop, one request sequence per parameter row, error rows when several
// parameter rows are given, and the failures of a single one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nodes/http_node_fixture.h"
#include "nodes/row_text.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void answer_json(httplib::Response& res, const Json& body) { res.set_content(json::to_compact(body), "application/json"); }

// The records of a page as "id" values from first to first + count - 1.
Json records(int first, int count) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) items.push_back(Json{{"id", first + i}});
  return items;
}

class SourceHttpNode : public HttpNodeTest {};

TEST_F(SourceHttpNode, PagesAreFollowedUntilAShortPage) {
  // Pages of 2, 2 and 1 records.
  on("/items", [](const httplib::Request& req, httplib::Response& res) {
    const int page = std::stoi(req.get_param_value("page"));
    answer_json(res, Json{{"items", records((page - 1) * 2 + 1, page < 3 ? 2 : 1)}});
  });
  server_.start();
  auto run = run_node("source_http", {{"url", url("/items")}, {"jsonPath", "$.items"}, {"pagination", "page"},
                                      {"pageSize", 2}});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/items?page=1&limit=2", "/items?page=2&limit=2", "/items?page=3&limit=2"}));
  auto rows = out();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"status_code", "content_type", "latency_ms", "headers", "id"}));
  EXPECT_EQ(int_field(rows[0], "status_code"), 200);
  EXPECT_EQ(text_field(rows[0], "content_type"), "application/json");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(int_field(rows[i], "id"), i + 1);
  EXPECT_EQ(run->at("n").rows_in, 1u);
  EXPECT_EQ(run->at("n").rows_out, 5u);
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"HTTP pagination page page 1: 2 rows", "HTTP pagination page page 2: 2 rows",
                                                    "HTTP pagination page page 3: 1 rows"}));
}

TEST_F(SourceHttpNode, CursorPagesFollowTheAnswersCursor) {
  // "abc", then a number, then null: the paging ends at null rather than sending it.
  on("/feed", [](const httplib::Request& req, httplib::Response& res) {
    const std::string cursor = req.get_param_value("cursor");
    Json next = cursor.empty() ? Json("abc") : cursor == "abc" ? Json(42) : Json(nullptr);
    answer_json(res, Json{{"data", records(1, 1)}, {"meta", {{"next_cursor", next}}}});
  });
  server_.start();
  auto run = run_node("source_http", {{"url", url("/feed")}, {"responseType", "json_raw"}, {"pagination", "cursor"},
                                      {"limitParam", "per_page"}});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/feed?limit=100", "/feed?cursor=abc&limit=100", "/feed?cursor=42&limit=100"}));
  EXPECT_EQ(out().size(), 3u);
  EXPECT_EQ(text_field(out()[0], "body_parsed"), R"({"data":[{"id":1}],"meta":{"next_cursor":"abc"}})");

  // With the default json mode the path addresses the first record's row.
  sink().clear();
  forget_requests();
  auto first_row = run_node("source_http", {{"url", url("/feed")}, {"jsonPath", "$.meta"}, {"pagination", "cursor"},
                                            {"cursorPath", "$.next_cursor"}, {"maxPages", 2}});
  ASSERT_TRUE(first_row) << first_row.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/feed?limit=100", "/feed?cursor=abc&limit=100"}));
}

TEST_F(SourceHttpNode, LinkPagesGoToTheNamedUrl) {
  on("/a", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", "<" + url("/b") + "?x=1&q=v+w>; rel=\"next\", <" + url("/z") + ">; rel=\"last\"");
    answer_json(res, records(1, 2));
  });
  // A relative target names a page of the server that answered.
  on("/b", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", "<c?x=2>; rel=\"next\"");
    answer_json(res, records(3, 1));
  });
  on("/c", [](const httplib::Request&, httplib::Response& res) { answer_json(res, records(4, 1)); });
  server_.start();
  auto run = run_node("source_http", {{"url", url("/a")}, {"pagination", "link"}, {"queryParams", R"({"q":"v w"})"}});
  ASSERT_TRUE(run) << run.error();
  // The next page's URL is used as the server gave it: its query is not added to again.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/a?q=v+w", "/b?x=1&q=v+w", "/c?x=2"}));
  EXPECT_EQ(out().size(), 4u);
}

TEST_F(SourceHttpNode, ListingsThatWouldNeverEndStopWithAnError) {
  // The same cursor every time; a next link back to the page itself.
  on("/cursor", [](const httplib::Request&, httplib::Response& res) {
    answer_json(res, Json{{"data", records(1, 1)}, {"meta", {{"next_cursor", "same"}}}});
  });
  on("/self", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", "<" + url("/self") + ">; rel=\"next\"");
    answer_json(res, records(1, 1));
  });
  server_.start();
  struct Case {
    Json props;
    std::size_t requests;
    std::string error;
  } cases[] = {
      {{{"url", url("/cursor")}, {"responseType", "json_raw"}, {"pagination", "cursor"}}, 2,
       "HTTP pagination: the cursor 'same' repeats one already followed"},
      {{{"url", url("/self")}, {"pagination", "link"}}, 1,
       "HTTP pagination: the next page's URL repeats one already followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    sink().clear();
    forget_requests();
    auto run = run_node("source_http", c.props);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Node n failed: source_http n: " + c.error);
    EXPECT_EQ(seen().size(), c.requests);
  }
}

TEST_F(SourceHttpNode, ALaterPageFailingFailsTheWholeSequence) {
  // The second page's URL refuses the connection.
  on("/a", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", "<" + refused_url() + ">; rel=\"next\"");
    answer_json(res, records(1, 2));
  });
  server_.start();
  auto run = run_node("source_http", {{"url", url("/a")}, {"pagination", "link"}});
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), StartsWith("Node n failed: source_http n: HTTP failed after 1 attempts: "));
  // The node publishes its failure before the lane does.
  auto failed = node_events<monitor::NodeFailed>("n");
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed[0].error, StartsWith("source_http n: HTTP failed after 1 attempts: "));
}

TEST_F(SourceHttpNode, EachParameterRowMakesItsOwnSequence) {
  on(R"(/users/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    answer_json(res, Json{{"user", req.matches[1].str()}, {"a", "answer"}});
  });
  server_.start();
  // The second row's base refuses the connection; passthrough adds the row's fields the answer
  // lacks, after the answer's.
  Json rows = Json::array({{{"base", url("")}, {"id", "ann"}, {"a", "input"}},
                           {{"base", refused_base()}, {"id", "bob"}, {"a", "input"}},
                           {{"base", url("")}, {"id", "cy"}, {"a", "input"}}});
  auto run = run_node("source_http", {{"url", "${base}/users/${id}"}, {"passthroughInput", true}}, rows);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/users/ann", "/users/cy"}));
  auto got = out();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].names(), (std::vector<std::string>{"status_code", "content_type", "latency_ms", "headers", "user", "a",
                                                       "base", "id"}));
  EXPECT_EQ(text_field(got[0], "a"), "answer");
  EXPECT_EQ(got[1].names(), (std::vector<std::string>{"status_code", "content_type", "latency_ms", "headers", "_error",
                                                       "base", "id", "a"}));
  EXPECT_EQ(int_field(got[1], "status_code"), 0);
  EXPECT_EQ(text_field(got[1], "headers"), "{}");
  EXPECT_THAT(text_field(got[1], "_error"), StartsWith("HTTP failed after 1 attempts: "));
  EXPECT_EQ(text_field(got[2], "user"), "cy");
  EXPECT_EQ(run->at("n").rows_in, 3u);
  EXPECT_EQ(run->at("n").rows_out, 3u);
  EXPECT_EQ(run->at("n").rows_rejected, 0u);
  ASSERT_EQ(logs("error").size(), 1u);
  EXPECT_THAT(logs("error")[0], StartsWith("HTTP row error: HTTP failed after 1 attempts: "));
}

TEST_F(SourceHttpNode, OneParameterRowThatFailsFailsTheNode) {
  auto run = run_node("source_http", {{"url", "${base}/x"}}, Json::array({{{"base", refused_base()}}}));
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), StartsWith("Node n failed: source_http n: HTTP failed after 1 attempts: "));
}

TEST_F(SourceHttpNode, InputsWithoutRowsAndWithoutOutput) {
  on("/x", [](const httplib::Request&, httplib::Response& res) { answer_json(res, Json{{"k", 1}}); });
  server_.start();
  // An input that brings no row: one sequence with an empty parameter row (so no body).
  auto empty = run_node("source_http", {{"url", url("/x")}, {"method", "POST"}}, Json::array());
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, "");
  EXPECT_EQ(empty->at("n").rows_in, 1u);
  EXPECT_EQ(empty->at("n").rows_out, 1u);

  // No output: the input is still read to its end, and nothing is asked.
  forget_requests();
  auto no_output = run_node("source_http", {{"url", url("/x")}}, Json::array({{{"a", 1}}, {{"a", 2}}}), false);
  ASSERT_TRUE(no_output) << no_output.error();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(no_output->at("src").rows_out, 2u);
}

TEST_F(SourceHttpNode, TerminationEndsARequestThePeerNeverAnswers) {
  velmora::test::SilentPeer silent;
  std::thread terminate([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token_.cancel();
  });
  auto run = run_node("source_http", {{"url", fmt::format("http://127.0.0.1:{}/slow", silent.port())}});
  terminate.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(silent.got_request);
  EXPECT_TRUE(out().empty());
  EXPECT_TRUE(node_events<monitor::NodeFailed>("n").empty());
  // The abandoned transfer lets go of its connection.
  EXPECT_TRUE(eventually([&] { return silent.client_closed.load(); }));
}

TEST_F(SourceHttpNode, BlankUrlIsRefused) {
  auto run = run_node("source_http", {{"url", "   "}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Node n failed: source_http n: URL not configured");
  EXPECT_EQ(node_events<monitor::NodeFailed>("n").at(0).error, "source_http n: URL not configured");
}

}  // namespace
}  // namespace velmora::engine::test
