// The github_source node in lane sessions against a loopback API: a listing over two pages
// with the request each page sends, the item limit, mode per_row with a failing target, and
// the answers that fail the node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "engine/engine_fixture.h"
#include "nodes/kind_lane.h"
#include "nodes/row_text.h"
#include "support/loopback_http_server.h"
#include "support/loopback_peers.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::StartsWith;

// Handlers run on the server's threads, so the requests they record are shared with the test
// thread and go through mutex_. A test runs the node with run_source, then compares the sink's
// rows, the recorded requests and the node's log lines.
class GithubSourceNode : public EngineTest {
 protected:
  struct Seen {
    std::string path, query, accept, version, user_agent, authorization;
  };

  void SetUp() override {
    EngineTest::SetUp();
    auto& s = server_.server;
    // Two pages of repositories: page 1 points to the next one.
    s.Get("/orgs/acme/repos", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // Only page 1 carries a Link header, so the listing has to end after page 2.
      if (req.get_param_value("page") == "1") {
        res.set_header("Link", "<" + server_.url("/orgs/acme/repos?page=2") + ">; rel=\"next\"");
        res.set_content(R"([{"full_name":"acme/a","stargazers_count":3},{"full_name":"acme/b","topics":["x"]}])",
                        "application/json");
      } else {
        res.set_content(R"([{"full_name":"acme/c","private":true}])", "application/json");
      }
    });
    // A page of 100 issues (every third a pull request) that always claims a next page.
    s.Get(R"(/repos/([^/]+)/([^/]+)/issues)", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // The request is recorded before this refusal, so a locked target still counts in seen().
      if (req.matches[1] == "locked") {
        res.status = 403;
        return;
      }
      Json items = Json::array();
      for (int i = 1; i <= 100; ++i) {
        Json item{{"number", i}, {"title", fmt::format("{}/{} #{}", req.matches[1].str(), req.matches[2].str(), i)}};
        // Numbers 3, 6, 9 and so on become pull requests, which the item limit tests rely on.
        if (i % 3 == 0) item["pull_request"] = Json::object();
        items.push_back(item);
      }
      // As the next page is claimed on every answer, only the item limit can end this listing.
      res.set_header("Link", "<x>; rel=\"next\"");
      res.set_content(json::to_compact(items), "application/json");
    });
    s.Get("/repos/o/r/commits", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // Tests set status_ and body_ before a run, and not under mutex_, so they must not change
      // while a session is running.
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Starting comes last, so that no request can meet a server with only some of its routes.
    server_.start();
  }
  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    std::string query;
    // The parameters come from a container sorted by name, so this text is in name order and not
    // in the order sent: page stands before per_page, though the node's URL has them the other way
    // round.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    seen_.push_back({req.path, query, req.get_header_value("Accept"), req.get_header_value("X-GitHub-Api-Version"),
                     req.get_header_value("User-Agent"), req.get_header_value("Authorization")});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Members in extra replace the default ones, which lets a test point baseUrl elsewhere. The
  // default ends in a slash that the settings reader strips.
  Json props(Json extra) const { return with_members(Json{{"baseUrl", server_.url("/")}}, extra); }
  Result<SessionNodeStats> run_source(Json props, Json rows = nullptr) {
    return run_session(kind_lane("g", "github_source", std::move(props), std::move(rows)));
  }
  std::vector<std::string> logs(const std::string& level) {
    return log_messages(node_events<monitor::NodeLog>("g"), level);
  }

  velmora::test::LoopbackHttpServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = "[]";
};

TEST_F(GithubSourceNode, ListsEveryPageTheLinkHeaderAnnounces) {
  auto run = run_source(props({{"owner", "acme"}, {"token", "tok-123"}, {"perPage", "2"}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(text_field(rows[0], "full_name"), "acme/a");
  EXPECT_EQ(int_field(rows[0], "stargazers_count"), 3);
  EXPECT_EQ(text_field(rows[1], "topics"), R"(["x"])");
  EXPECT_EQ(text_field(rows[2], "private"), "true");
  // A repository row has all 16 columns even when the item holds only two members; the others are
  // null, false or empty.
  EXPECT_EQ(rows[0].size(), 16u);
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "page=1&per_page=2");
  // The Link target has no per_page, yet the second request sends it. The header is only a signal,
  // and the node builds the next URL itself.
  EXPECT_EQ(requests[1].query, "page=2&per_page=2");
  EXPECT_EQ(requests[0].accept, "application/vnd.github+json");
  EXPECT_EQ(requests[0].version, "2022-11-28");
  EXPECT_EQ(requests[0].user_agent, "Velmora");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-123");
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"GitHub: repos — acme/"}));
  EXPECT_THAT(logs("ok").at(0), StartsWith("GitHub repos: 3 rows in "));
  EXPECT_EQ(run->at("g").rows_out, 3u);
}

TEST_F(GithubSourceNode, ItemLimitAndPullRequests) {
  // 100 items a page, limit 5: one page; pull requests are skipped and do not count.
  auto limited = run_source(props({{"entity", "issues"}, {"owner", "o"}, {"repo", "r"}, {"maxItems", "5"},
                                   {"state", "all"}}));
  ASSERT_TRUE(limited) << limited.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 5u);
  // Numbers 3 and 6 are pull requests, so the five rows are 1, 2, 4, 5 and 7.
  EXPECT_EQ(int_field(rows[4], "number"), 7);
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].query, "page=1&per_page=100&state=all");
  EXPECT_EQ(seen()[0].authorization, "");

  // The sink keeps rows from one run to the next, so it must be emptied before the second count.
  sink().clear();
  ASSERT_TRUE(run_source(props({{"entity", "issues"}, {"owner", "o"}, {"repo", "r"}, {"maxItems", "5"},
                                {"includePRs", "true"}})));
  rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 5u);
  // With pull requests included nothing is skipped, and the third row is number 3.
  EXPECT_EQ(text_field(rows[2], "is_pull_request"), "true");
}

TEST_F(GithubSourceNode, PerRowListsEachTargetAndGoesOnAfterAFailure) {
  // The first and last targets give two rows each, as maxItems applies per target and not to the
  // whole run. The row with an empty org sends no request, and the locked one sends one and fails.
  // That makes four rows from three requests.
  Json input = Json::array({{{"org", "o1"}, {"name", "r1"}},
                            {{"org", ""}, {"name", "skipped"}},
                            {{"org", "locked"}, {"name", "r"}},
                            {{"org", "o2"}, {"name", "r2"}}});
  auto run = run_source(props({{"mode", "per_row"}, {"entity", "issues"}, {"ownerField", "org"}, {"repoField", "name"},
                               {"maxItems", "2"}}),
                        input);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(rows_text(sink().rows_of("c")).size(), 4u);
  std::vector<std::string> tags;
  for (const plan::Row& row : sink().rows_of("c")) tags.push_back(text_field(row, "_repo"));
  EXPECT_EQ(tags, (std::vector<std::string>{"o1/r1", "o1/r1", "o2/r2", "o2/r2"}));
  EXPECT_EQ(seen().size(), 3u);
  // The count is of input rows, so the skipped one is included.
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"GitHub per-row: issues — 4 targets"}));
  EXPECT_EQ(logs("warn"), (std::vector<std::string>{"GitHub [locked/r]: rate limit o accesso negato (403)"}));
  EXPECT_EQ(run->at("g").rows_out, 4u);
}

TEST_F(GithubSourceNode, AnswersThatFailTheNode) {
  struct Case {
    int status;
    std::string body, message;
  };
  // Messages are compared as prefixes, because the parser's own detail follows "invalid JSON — ".
  // A 200 answer still fails the node when its body is an object instead of an array.
  const Case cases[] = {
      {401, "", "invalid token (401)"},
      {404, "", "not found (404)"},
      {502, "", "HTTP 502"},
      {200, "{\"message\":\"x\"}", "unexpected response (expected an array)"},
      {200, "[1,", "invalid JSON — "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    status_ = c.status;
    body_ = c.body;
    auto run = run_source(props({{"entity", "commits"}, {"owner", "o"}, {"repo", "r"}}));
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error(), StartsWith("Node g failed: github_source g: " + c.message));
    // Several runs share this fixture, so the last event is the one that belongs to the current
    // case.
    EXPECT_THAT(node_events<monitor::NodeFailed>("g").back().error, StartsWith("github_source g: " + c.message));
  }
  auto missing = run_source(props({{"entity", "commits"}, {"owner", "o"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Node g failed: github_source g: owner/repo missing");
  // Nothing listens on the closed port, so the connection itself fails; the reason after the dash
  // is left out of the comparison.
  auto unreachable = run_source(
      props({{"baseUrl", fmt::format("http://127.0.0.1:{}", velmora::test::closed_loopback_port())}, {"owner", "acme"}}));
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(), StartsWith("Node g failed: github_source g: request failed — "));
}

}  // namespace
}  // namespace velmora::engine::test
