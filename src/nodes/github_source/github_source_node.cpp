/*
 * Walks the paged listing of one configured target, or of one target per input row, and turns its
 * items into output rows. run_github_source_node reads the settings, keeps the client and the
 * optional writer in its own frame, and lends pointers to them to run_github_source, which it
 * awaits one target at a time. That function requests a page, checks status and JSON, pushes the
 * rows and goes on until no next page is named, the item limit is met, the output closes or the
 * run is cancelled. A failed listing ends the node in single mode but is just logged in per-row
 * mode.
 */
#include "nodes/github_source/github_source_node.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"

namespace velmora::nodes::github_source {
namespace {

connectors::HttpRequest page_request(const GithubTarget& target, const GithubListing& listing, std::uint64_t page) {
  connectors::HttpRequest request;
  request.method = "GET";
  request.url = github_page_url(target, listing, page);
  request.headers.push_back({"Accept", "application/vnd.github+json"});
  request.headers.push_back({"X-GitHub-Api-Version", "2022-11-28"});
  // Without a token the request goes out with no Authorization header at all, rather than with an
  // empty bearer value.
  if (!target.token.empty()) request.headers.push_back({"Authorization", fmt::format("Bearer {}", target.token)});
  return request;
}

bool answer_has_next_page(const connectors::HttpResponse& response) {
  auto link = connectors::find_header(response.headers, "link");
  return link && link_names_next_page(*link);
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> run_github_source(GithubTarget target, connectors::HttpClient* client,
                                                        engine::RowBatchWriter* output, const engine::NodeContext* ctx) {
  auto listing = github_listing(target);
  if (!listing) co_return make_error(listing.error());
  std::uint64_t count = 0;
  for (std::uint64_t page = 1;; ++page) {
    // Cancellation is looked at between pages and ends the listing as a success with the rows
    // counted so far.
    if (ctx->termination.is_cancelled()) co_return count;
    auto sending = client->send(page_request(target, *listing, page));
    Result<connectors::HttpResponse> response = co_await std::move(sending);
    if (!response) co_return make_error(fmt::format("request failed — {}", response.error()));
    const bool has_next = answer_has_next_page(*response);
    // The status is judged before the body is parsed, so an error answer gives its status text and
    // not a JSON complaint.
    if (response->status < 200 || response->status > 299) co_return make_error(github_status_failure(response->status));
    auto document = json::parse(response->body);
    if (!document) co_return make_error(fmt::format("invalid JSON — {}", document.error()));
    if (!document->is_array()) co_return make_error("unexpected response (expected an array)");
    bool limit_reached = false;
    for (const json::Json& item : *document) {
      // The limit is tested before an item is taken. With max_items 150 and pages of 100, page 1
      // gives 100 rows and page 2 stops at its 51st item with count at 150.
      if (target.max_items != 0 && count >= target.max_items) {
        limit_reached = true;
        break;
      }
      // A skipped item never reaches the increment below, so it does not use up max_items.
      if (target.entity == GithubEntity::issues && !target.include_prs && item.is_object() && item.contains("pull_request"))
        continue;
      plan::Row row = github_item_row(target.entity, item, target.repo_tag);
      if (output) {
        // A refused push means the output has closed: the listing ends without an error and this
        // row is not counted.
        if (!output->push(std::move(row))) co_return count;
        // This row was pushed but count is not yet raised, hence the extra one.
        if (output->full() && !co_await output->flush()) co_return count + 1;
      }
      ++count;
    }
    // Every row of this page leaves before the next page is asked for, or the target ends.
    if (output && !co_await output->flush()) co_return count;
    // Tested after the flush, so the rows taken before the limit still leave.
    if (limit_reached) co_return count;
    if (!has_next) co_return count;
  }
}

asio::awaitable<Result<monitor::NodeStats>> run_github_source_node(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("github_source {}: {}", ctx.node_id(), spec.error()));
  GithubSettings s = read_github_settings(*spec);
  plan::report_unused_props(*spec, "github_source", ctx.node_id());

  connectors::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.user_agent = "Velmora";
  connectors::HttpClient client(options);

  std::optional<engine::RowBatchWriter> output;
  if (ports.main_output) output.emplace(*ports.main_output);
  engine::RowBatchWriter* out = output ? &*output : nullptr;
  const auto start = engine::NodeClock::now();
  std::uint64_t total = 0;

  if (s.per_row) {
    auto reading = engine::read_parameter_rows(std::move(ports.main_input));
    std::optional<std::vector<plan::Row>> read = co_await std::move(reading);
    // No rows read is treated as an empty list: the node then completes with zero rows.
    std::vector<plan::Row> rows = read ? std::move(*read) : std::vector<plan::Row>{};
    engine::panel_log(ctx, "info", fmt::format("GitHub per-row: {} — {} targets", s.entity_text, rows.size()));
    for (const plan::Row& row : rows) {
      if (ctx.termination.is_cancelled()) break;
      const plan::Value* owner = plan::get_row_field(row, s.owner_field);
      const plan::Value* repo = plan::get_row_field(row, s.repo_field);
      // Each row starts from a fresh copy of the configured target, so nothing carries over from
      // the row before.
      GithubTarget target = s.target;
      target.owner = owner ? plan::value_to_text(*owner) : std::string();
      target.repo = repo ? plan::value_to_text(*repo) : std::string();
      // A row without an owner is passed over without a log line. One without a repo goes on, and
      // github_listing decides whether the entity needs it.
      if (target.owner.empty()) continue;
      // Kept apart from the target, which is moved into the call below, because the warning still
      // needs the name.
      const std::string name = target.repo.empty() ? target.owner : fmt::format("{}/{}", target.owner, target.repo);
      target.repo_tag = name;
      auto listing = run_github_source(std::move(target), &client, out, &ctx);
      Result<std::uint64_t> produced = co_await std::move(listing);
      if (produced) {
        total += *produced;
      } else {
        engine::panel_log(ctx, "warn", fmt::format("GitHub [{}]: {}", name, produced.error()));
      }
    }
  } else {
    auto waiting = engine::read_parameter_row(ctx.node_id(), "github_source", std::move(ports.main_input));
    auto parameter = co_await std::move(waiting);
    // The parameter row is checked just for failure here: the target comes wholly from the
    // settings.
    if (!parameter) co_return make_error(parameter.error());
    engine::panel_log(ctx, "info", fmt::format("GitHub: {} — {}/{}", s.entity_text, s.target.owner, s.target.repo));
    auto listing = run_github_source(s.target, &client, out, &ctx);
    Result<std::uint64_t> produced = co_await std::move(listing);
    if (!produced) co_return engine::fail_node_published(ctx, "github_source", produced.error());
    total = *produced;
  }

  monitor::NodeStats stats;
  stats.rows_out = total;
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  engine::panel_log(ctx, "ok", fmt::format("GitHub {}: {} rows in {}ms", s.entity_text, total, stats.elapsed_ms));
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "github_source",
          .shape = engine::PortShape::main_in_out,
          .requires_input = false,
          .body = run_github_source_node};
}

}  // namespace velmora::nodes::github_source
