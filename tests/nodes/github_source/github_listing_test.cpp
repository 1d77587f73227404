// The github_source listings without a server: settings, the request of a page, the paging
// signal, the failure texts and the rows of the three entities.
#include <gtest/gtest.h>

#include "nodes/github_source/github_listing.h"
#include "nodes/row_text.h"
#include "support/node_props.h"
#include "support/test_data.h"

namespace velmora::nodes::github_source {
namespace {

using json::Json;
using velmora::engine::test::row_text;

using velmora::testing::doc;

TEST(GithubListing, PageSizeAndItemLimitTexts) {
  struct Case {
    const char* text;
    std::uint64_t per_page, max_items;
  };
  // Each text goes through both readers. The page size is held to 1..100, so "0" gives 1 and "250"
  // gives 100, while the item limit keeps 250 as it is. Text that is no unsigned 64-bit number
  // gives 100 and 0; the last case is one above the largest such value. A leading plus is
  // accepted.
  const Case cases[] = {{"0", 1, 0},     {"250", 100, 250}, {"+7", 7, 7},       {"abc", 100, 0},
                        {"-5", 100, 0},  {"100", 100, 100}, {"", 100, 0},       {"18446744073709551616", 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_github_per_page(c.text), c.per_page);
    EXPECT_EQ(read_github_max_items(c.text), c.max_items);
  }
}

TEST(GithubListing, SettingsTakeTheConnectionFromABoundResourceOnly) {
  auto props = Json{{"token", " t0k "}, {"baseUrl", "http://props/api//"}, {"entity", "Issues"}, {"mode", "per_row"},
                    {"includePRs", "TRUE"}, {"perPage", "0"}};
  GithubSettings own = read_github_settings(velmora::test::spec_of(props));
  EXPECT_EQ(own.target.token, "t0k");
  EXPECT_EQ(own.target.base_url, "http://props/api");
  // An unknown word falls back to repos instead of failing, and entity_text keeps the word as it
  // was written.
  EXPECT_EQ(own.target.entity, GithubEntity::repos);  // entity words are exact
  EXPECT_EQ(own.entity_text, "Issues");
  EXPECT_TRUE(own.per_row);
  // The flag is matched exactly as well, so "TRUE" does not switch pull requests on.
  EXPECT_FALSE(own.target.include_prs);
  EXPECT_EQ(own.target.per_page, 1u);

  auto spec = plan::read_node_spec(Json{{"props", props}, {"resource", {{"baseUrl", "http://res"}}}});
  ASSERT_TRUE(spec);
  // The bound resource has a base URL but no token. The token must then stay empty, or the one
  // from the props would be sent to the resource's server.
  GithubSettings bound = read_github_settings(*spec);
  EXPECT_EQ(bound.target.base_url, "http://res");
  EXPECT_EQ(bound.target.token, "");  // no fallback to the props
  EXPECT_EQ(read_github_settings(velmora::test::spec_of(Json::object())).target.base_url, "https://api.github.com");
}

TEST(GithubListing, PathAndQueryByEntity) {
  struct Case {
    GithubEntity entity;
    const char *owner, *repo, *owner_type, *branch;
    std::string url;
  };
  // The owner type must be exactly "user" to reach /users; "users" falls to /orgs. An unescaped #
  // in a branch would start the URL fragment and cut the name short. In "a/../b" escaping the
  // slashes is enough to keep one segment, but a name that is just ".." has its dots escaped too.
  // Issues carry state=open although the target sets no state.
  const Case cases[] = {
      {GithubEntity::commits, "o", "r", "org", "", "B/repos/o/r/commits?per_page=5&page=2"},
      {GithubEntity::commits, "o", "r", "org", "feature/x#1", "B/repos/o/r/commits?per_page=5&page=2&sha=feature%2Fx%231"},
      {GithubEntity::issues, "o", "r", "org", "", "B/repos/o/r/issues?per_page=5&page=2&state=open"},
      {GithubEntity::repos, "acme", "", "user", "", "B/users/acme/repos?per_page=5&page=2"},
      {GithubEntity::repos, "acme", "", "users", "", "B/orgs/acme/repos?per_page=5&page=2"},
      // Names from rows stay single path segments.
      {GithubEntity::issues, "a/../b", "..", "org", "", "B/repos/a%2F..%2Fb/%2E%2E/issues?per_page=5&page=2&state=open"},
      {GithubEntity::repos, "x?y=1&z", "", "org", "", "B/orgs/x%3Fy%3D1%26z/repos?per_page=5&page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GithubTarget t;
    t.base_url = "B";
    t.entity = c.entity;
    t.owner = c.owner;
    t.repo = c.repo;
    t.owner_type = c.owner_type;
    t.branch = c.branch;
    t.per_page = 5;
    auto listing = github_listing(t);
    ASSERT_TRUE(listing) << listing.error();
    // github_listing checks the target and settles the path with its extra pairs; github_page_url
    // then adds the page size and number ahead of those extras, so one listing can serve several
    // pages.
    EXPECT_EQ(github_page_url(t, *listing, 2), c.url);
  }
  // A default target needs only an owner. Commits and issues need the repo as well, and their
  // message names both parts even when the owner is set.
  GithubTarget t;
  EXPECT_EQ(github_listing(t).error(), "owner missing");
  t.owner = "o";
  t.entity = GithubEntity::commits;
  EXPECT_EQ(github_listing(t).error(), "owner/repo missing");
  t.entity = GithubEntity::issues;
  EXPECT_EQ(github_listing(t).error(), "owner/repo missing");
}

TEST(GithubListing, NextPageSignalAndStatusFailures) {
  // Only the quoted form rel="next" counts here, unlike parse_link_next in http_common, which also
  // takes rel=next. A header with non-ASCII bytes gives no next page even though its rel is right.
  EXPECT_TRUE(link_names_next_page(R"(<https://h/x?page=2>; rel="next", <https://h/x?page=9>; rel="last")"));
  EXPECT_FALSE(link_names_next_page(R"(<https://h/x?page=1>; rel="prev")"));
  EXPECT_FALSE(link_names_next_page("<https://h/x?page=2>; rel=next"));
  EXPECT_FALSE(link_names_next_page("<https://h/\xc3\xa9>; rel=\"next\""));
  EXPECT_EQ(github_status_failure(401), "invalid token (401)");
  EXPECT_EQ(github_status_failure(403), "rate limit o accesso negato (403)");
  EXPECT_EQ(github_status_failure(404), "not found (404)");
  EXPECT_EQ(github_status_failure(500), "HTTP 500");
}

TEST(GithubListing, RowsOfTheThreeEntities) {
  auto repo = doc(R"({"full_name":"o/r","name":"r","owner":{"login":"o"},"description":null,"private":true,
      "fork":"yes","language":{"x":1},"forks_count":18446744073709551615,"open_issues_count":-3,
      "default_branch":"main","topics":"nope","html_url":"u","created_at":"c","pushed_at":"p"})");
  // Wrong types do not fail the row: "yes" is no boolean and gives false, a topics text gives an
  // empty array, and a forks_count above the signed 64-bit range gives null. An object under
  // language is kept as JSON text. Without a tag there is no _repo column.
  EXPECT_EQ(row_text(github_item_row(GithubEntity::repos, repo, std::nullopt)),
            "full_name=o/r,name=r,owner_login=o,description=null,private=true,fork=false,language={\"x\":1},"
            "stargazers_count=null,forks_count=null,open_issues_count=-3,default_branch=main,topics=[],html_url=u,"
            "created_at=c,updated_at=null,pushed_at=p");

  auto issue = doc(R"({"number":7,"title":"t","state":"open","user":{"login":"u"},
      "labels":[{"name":"bug"},"loose",{"name":3},{"name":"ui"}],"assignees":[{"login":"a"},{}],"comments":2,
      "pull_request":{},"body":"b"})");
  // Labels without a text name and assignees without a login are dropped, so four labels become
  // two. The presence of pull_request marks a pull request, even when the object is empty. The tag
  // is appended as the last column.
  EXPECT_EQ(row_text(github_item_row(GithubEntity::issues, issue, std::string("o/r"))),
            "number=7,title=t,state=open,user_login=u,labels=[\"bug\",\"ui\"],assignees=[\"a\"],comments=2,"
            "is_pull_request=true,html_url=null,created_at=null,updated_at=null,closed_at=null,body=b,_repo=o/r");

  auto commit = doc(R"({"sha":"abc","commit":{"message":"m","author":{"name":"n","email":"e","date":"d"},
      "committer":{"name":"cn"}},"html_url":"h"})");
  EXPECT_EQ(row_text(github_item_row(GithubEntity::commits, commit, std::nullopt)),
            "sha=abc,message=m,author_name=n,author_email=e,author_date=d,committer_name=cn,committer_date=null,html_url=h");

  // An item that is not an object: Nulls, false and empty arrays.
  EXPECT_EQ(row_text(github_item_row(GithubEntity::issues, Json(5), std::nullopt)),
            "number=null,title=null,state=null,user_login=null,labels=[],assignees=[],comments=null,"
            "is_pull_request=false,html_url=null,created_at=null,updated_at=null,closed_at=null,body=null");
}

}  // namespace
}  // namespace velmora::nodes::github_source
