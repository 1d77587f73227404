#pragma once
// The listings the github_source node reads: its settings, the request of each page, the
// answer's paging signal and failure texts, and the row each listed item becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "plan/node_spec.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::github_source {

enum class GithubEntity { repos, issues, commits };

// One owner or repository to list, with everything its requests need.
struct GithubTarget {
  std::string base_url;
  std::string token;
  GithubEntity entity = GithubEntity::repos;
  std::string owner;
  std::string repo;
  std::string owner_type = "org";
  std::string state = "open";
  std::string branch;
  bool include_prs = false;
  std::uint64_t per_page = 100;
  std::uint64_t max_items = 0;  // 0: no limit
  std::optional<std::string> repo_tag;  // the `_repo` field of every row, when set
};

struct GithubSettings {
  GithubTarget target;  // owner and repo as set for mode config
  std::string entity_text;
  bool per_row = false;
  std::string owner_field = "owner";
  std::string repo_field = "repo";
};

GithubSettings read_github_settings(const plan::NodeSpec& spec);

// Digits with an optional "+": 0 becomes 1; above 100 or unreadable becomes 100.
std::uint64_t read_github_per_page(std::string_view text);
// Digits with an optional "+"; anything unreadable is 0 (no limit).
std::uint64_t read_github_max_items(std::string_view text);

struct GithubListing {
  std::string path;
  std::string extra_query;
};
// The path and extra query of the target's entity; "owner missing" or "owner/repo missing".
Result<GithubListing> github_listing(const GithubTarget& target);
std::string github_page_url(const GithubTarget& target, const GithubListing& listing, std::uint64_t page);

// Whether a Link header value, all visible ASCII, names a rel="next" page.
bool link_names_next_page(std::string_view link);
// The failure text of an answer outside 2xx.
std::string github_status_failure(long status);

// A string member as it is; any other non-null member as its compact JSON text; else Null.
plan::Value json_text_field(const json::Json& object, std::string_view name);
// The same at a dotted path through nested objects ("commit.author.name").
plan::Value json_text_at_path(const json::Json& object, std::string_view path);
// A Json array of the `member` texts of the objects in the array `name`; other elements skipped.
plan::Value json_texts_of_array(const json::Json& object, std::string_view name, std::string_view member);

// The row of one listed item; an item that is not an object gives Nulls, false and empty arrays.
plan::Row github_item_row(GithubEntity entity, const json::Json& item, const std::optional<std::string>& repo_tag);

}  // namespace velmora::nodes::github_source
