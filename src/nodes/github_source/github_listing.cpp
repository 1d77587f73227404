/*
 * Reads the settings of a GitHub source, builds the address of each listing page and flattens the
 * returned items into rows. read_github_settings gives the target, github_listing checks its names
 * and makes the path, and github_page_url adds the page number to that. For a response,
 * link_names_next_page tells whether another page follows and github_item_row converts one item.
 * Nothing here sends a request or keeps state between calls.
 */
#include "nodes/github_source/github_listing.h"

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/percent_encoding.h"
#include "base/text.h"
#include "connectors/http_client.h"
#include "engine/node_helpers.h"

namespace velmora::nodes::github_source {
namespace {

using json::Json;

// Text other than the two names tested, an empty one included, selects repositories. The settings
// keep the original text in entity_text beside the result.
GithubEntity entity_of(std::string_view text) {
  if (text == "issues") return GithubEntity::issues;
  if (text == "commits") return GithubEntity::commits;
  return GithubEntity::repos;
}

// The pointer leads into `object` and is good only while that document lives unchanged. A
// non-object gives null instead of an error, so lookups can be chained through absent parents. A
// member holding JSON null still gives a valid pointer.
const Json* member_of(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Strings are taken without their quotes, and other values become compact JSON text: the number 12
// gives "12". The column is therefore text or null, whatever type the item holds.
plan::Value text_of_member(const Json* v) {
  if (!v || v->is_null()) return plan::Value::null();
  if (v->is_string()) return plan::Value::string(v->get<std::string>());
  return plan::Value::string(json::to_compact(*v));
}

// Only whole numbers count: 3.5 and the string "3" both give null. The unsigned case comes first
// because the library's integer test is true for unsigned values too, and would let them past the
// range check.
plan::Value count_field(const Json& object, std::string_view name) {
  const Json* v = member_of(object, name);
  if (!v) return plan::Value::null();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // One past the largest signed value, 9223372036854775808, would turn negative in the cast, so
    // it becomes null.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return plan::Value::null();
    return plan::Value::integer(static_cast<std::int64_t>(u));
  }
  if (v->is_number_integer()) return plan::Value::integer(v->get<std::int64_t>());
  return plan::Value::null();
}

// An absent, null or non-boolean member gives false, not null as in count_field, so the column is
// always a boolean.
plan::Value flag_field(const Json& object, std::string_view name) {
  const Json* v = member_of(object, name);
  return plan::Value::boolean(v && v->is_boolean() && v->get<bool>());
}

// Owners and repositories may come from rows: each stays one path segment, and a segment of
// dots is encoded so the client cannot fold it into a parent path.
std::string path_segment(std::string_view name) {
  // Dots are unreserved characters, which the general encoder leaves alone, so these two names
  // need their own case. A slash is handled by the encoder: "a/b" becomes "a%2Fb".
  if (name == "." || name == "..") return name == "." ? "%2E" : "%2E%2E";
  return text::percent_encode_unreserved(name);
}

void put(plan::Row& row, std::string_view name, plan::Value v) { plan::put_row_field(row, name, std::move(v)); }

// For columns named exactly like their JSON key. A missing key still puts a null column, so rows
// of one entity keep the same set of fields.
void put_texts(plan::Row& row, const Json& item, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) put(row, name, json_text_field(item, name));
}

}  // namespace

// The result is always from 1 to 100, the largest page GitHub serves. "30" stays 30, "250" and
// "abc" give 100, and "0" gives 1.
std::uint64_t read_github_per_page(std::string_view text) {
  auto n = numbers::parse_u64(text);
  if (!n || *n > 100) return 100;
  return *n == 0 ? 1 : *n;
}

// Text that is not a number gives 0, the same value as the default of the maxItems prop.
std::uint64_t read_github_max_items(std::string_view text) { return numbers::parse_u64(text).value_or(0); }

GithubSettings read_github_settings(const plan::NodeSpec& spec) {
  GithubSettings s;
  GithubTarget& t = s.target;
  // A bound resource holds the connection; the node's own props are then not consulted.
  const bool from_resource = spec.resource().is_object();
  const std::string base = from_resource ? plan::read_resource_text(spec, "baseUrl", "")
                                         : plan::read_prop_text(spec, "baseUrl", "");
  t.base_url = engine::normalize_github_base_url(base);
  t.token = from_resource ? plan::read_resource_text(spec, "token", "") : plan::read_prop_text(spec, "token", "");
  // From here on the values come from the node's props even with a bound resource, which supplies
  // only the base address and the token.
  s.per_row = plan::read_prop_text(spec, "mode", "config") == "per_row";
  s.entity_text = plan::read_prop_text(spec, "entity", "repos");
  t.entity = entity_of(s.entity_text);
  t.owner_type = plan::read_prop_text(spec, "ownerType", "org");
  t.owner = plan::read_prop_text(spec, "owner", "");
  t.repo = plan::read_prop_text(spec, "repo", "");
  t.state = plan::read_prop_text(spec, "state", "open");
  t.branch = plan::read_prop_text(spec, "branch", "");
  // Props are read as text, so only the exact word "true" turns this on; "True" or "1" leaves it
  // off.
  t.include_prs = plan::read_prop_text(spec, "includePRs", "false") == "true";
  t.per_page = read_github_per_page(plan::read_prop_text(spec, "perPage", "100"));
  t.max_items = read_github_max_items(plan::read_prop_text(spec, "maxItems", "0"));
  s.owner_field = plan::read_prop_text(spec, "ownerField", "owner");
  s.repo_field = plan::read_prop_text(spec, "repoField", "repo");
  return s;
}

// Fails on missing names before any address is built. The extra query starts with "&" because
// github_page_url always puts per_page and page ahead of it.
Result<GithubListing> github_listing(const GithubTarget& t) {
  switch (t.entity) {
    case GithubEntity::commits:
      if (t.owner.empty() || t.repo.empty()) return make_error("owner/repo missing");
      // Without a branch the sha parameter is left out, and GitHub then lists the default branch.
      return GithubListing{fmt::format("/repos/{}/{}/commits", path_segment(t.owner), path_segment(t.repo)),
                           t.branch.empty() ? std::string()
                                            : fmt::format("&sha={}", text::percent_encode_unreserved(t.branch))};
    case GithubEntity::issues:
      if (t.owner.empty() || t.repo.empty()) return make_error("owner/repo missing");
      return GithubListing{fmt::format("/repos/{}/{}/issues", path_segment(t.owner), path_segment(t.repo)),
                           fmt::format("&state={}", text::percent_encode_unreserved(t.state))};
    // Repositories need an owner but no repo name, so they leave the switch for the check below.
    case GithubEntity::repos:
      break;
  }
  if (t.owner.empty()) return make_error("owner missing");
  // An owner type other than "user" is treated as an organisation: owner "acme" with type "org"
  // gives "/orgs/acme/repos".
  return GithubListing{fmt::format("/{}/{}/repos", t.owner_type == "user" ? "users" : "orgs", path_segment(t.owner)), {}};
}

// For commits of branch "dev", page 2 at 100 per page, the query reads
// "?per_page=100&page=2&sha=dev". GitHub numbers pages from 1; the number is not checked here.
std::string github_page_url(const GithubTarget& t, const GithubListing& listing, std::uint64_t page) {
  return fmt::format("{}{}?per_page={}&page={}{}", t.base_url, listing.path, t.per_page, page, listing.extra_query);
}

// The match is on the exact text, quotes and lower case included. A header that fails the
// visible-text test counts as having no next page, so paging ends there.
bool link_names_next_page(std::string_view link) {
  return connectors::is_visible_header_text(link) && link.find("rel=\"next\"") != std::string_view::npos;
}

// Meant for failed responses only: a 200 would come out as "HTTP 200". GitHub answers 403 both for
// a used-up rate limit and for denied access, so that message names both.
std::string github_status_failure(long status) {
  switch (status) {
    case 401:
      return "invalid token (401)";
    case 403:
      return "rate limit o accesso negato (403)";
    case 404:
      return "not found (404)";
    default:
      return fmt::format("HTTP {}", status);
  }
}

plan::Value json_text_field(const Json& object, std::string_view name) { return text_of_member(member_of(object, name)); }

// Each round looks up the part before the next dot. "commit.author.name" has dots at 6 and 13, so
// it reads "commit", "author" and then "name", where no dot is left and the loop stops. A missing
// or non-object step makes `at` null, which also ends the loop and gives a null value.
plan::Value json_text_at_path(const Json& object, std::string_view path) {
  const Json* at = &object;
  std::size_t from = 0;
  while (at) {
    const std::size_t dot = path.find('.', from);
    at = member_of(*at, path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return text_of_member(at);
}

// The result is always an array, empty when the member is absent or not an array. Elements without
// a string under `member` are skipped: [{"name":"bug"},{"name":null}] gives ["bug"], so positions
// need not match the source.
plan::Value json_texts_of_array(const Json& object, std::string_view name, std::string_view member) {
  Json texts = Json::array();
  if (const Json* array = member_of(object, name); array && array->is_array()) {
    for (const Json& element : *array) {
      const Json* v = member_of(element, member);
      if (v && v->is_string()) texts.push_back(*v);
    }
  }
  return plan::Value::json(std::move(texts));
}

// An item that lacks members, or is not an object at all, still gives a full row, with nulls,
// false flags and empty arrays in the gaps.
plan::Row github_item_row(GithubEntity entity, const Json& item, const std::optional<std::string>& repo_tag) {
  plan::Row row = plan::new_empty_row();
  switch (entity) {
    case GithubEntity::repos: {
      put_texts(row, item, {"full_name", "name"});
      put(row, "owner_login", json_text_at_path(item, "owner.login"));
      put(row, "description", json_text_field(item, "description"));
      put(row, "private", flag_field(item, "private"));
      put(row, "fork", flag_field(item, "fork"));
      put(row, "language", json_text_field(item, "language"));
      for (std::string_view name : {"stargazers_count", "forks_count", "open_issues_count"})
        put(row, name, count_field(item, name));
      put(row, "default_branch", json_text_field(item, "default_branch"));
      const Json* topics = member_of(item, "topics");
      // Anything but an array becomes an empty one, so readers of the column need not handle null.
      put(row, "topics", plan::Value::json(topics && topics->is_array() ? *topics : Json::array()));
      put_texts(row, item, {"html_url", "created_at", "updated_at", "pushed_at"});
      break;
    }
    case GithubEntity::issues:
      put(row, "number", count_field(item, "number"));
      put_texts(row, item, {"title", "state"});
      put(row, "user_login", json_text_at_path(item, "user.login"));
      put(row, "labels", json_texts_of_array(item, "labels", "name"));
      put(row, "assignees", json_texts_of_array(item, "assignees", "login"));
      put(row, "comments", count_field(item, "comments"));
      // GitHub lists pull requests among the issues and marks them with this member. Its presence
      // alone decides, so even a null value counts as true.
      put(row, "is_pull_request", plan::Value::boolean(member_of(item, "pull_request") != nullptr));
      put_texts(row, item, {"html_url", "created_at", "updated_at", "closed_at", "body"});
      break;
    case GithubEntity::commits:
      put(row, "sha", json_text_field(item, "sha"));
      put(row, "message", json_text_at_path(item, "commit.message"));
      // These come from the nested commit object, which holds the names and dates recorded in Git,
      // not the GitHub accounts at the item's top level.
      put(row, "author_name", json_text_at_path(item, "commit.author.name"));
      put(row, "author_email", json_text_at_path(item, "commit.author.email"));
      put(row, "author_date", json_text_at_path(item, "commit.author.date"));
      put(row, "committer_name", json_text_at_path(item, "commit.committer.name"));
      put(row, "committer_date", json_text_at_path(item, "commit.committer.date"));
      put(row, "html_url", json_text_field(item, "html_url"));
      break;
  }
  // Without a tag the row has no such column at all, rather than a null one.
  if (repo_tag) put(row, "_repo", plan::Value::string(*repo_tag));
  return row;
}

}  // namespace velmora::nodes::github_source
