/*
 * Reads a paged listing by alternating between a network step and a decision step.
 * fetch_http_pages asks PageWalk for the next URL or query pairs, sends the request, shows the
 * resulting rows to take_page and then hands them to the sink. PageWalk holds the position (page,
 * offset, cursor or next URL), the set of places already followed and the reason for refusing to
 * go on. For each page the order is more, then next_url and page_query, then take_page, since
 * take_page moves the position that the others read.
 */
#include "nodes/http_common/http_pages.h"

#include <fmt/format.h>

#include "base/json.h"
#include "connectors/http_response_rows.h"
#include "engine/node_context.h"
#include "plan/value.h"

namespace velmora::nodes::http_common {
namespace {

// A missing key and a value that does not read as an unsigned number both give the fallback.
std::uint64_t paging_number(const plan::NodeSpec& spec, std::string_view key, std::uint64_t fallback) {
  const json::Json* v = plan::get_prop(spec, key);
  if (v == nullptr) return fallback;
  return plan::json_as_unsigned(*v).value_or(fallback);
}

}  // namespace

asio::awaitable<Result<void>> fetch_http_pages(const plan::NodeSpec* spec, connectors::HttpClient* client,
                                               plan::Row parameter, const engine::NodeContext* ctx,
                                               PageRowsSink take) {
  PagingSettings settings = read_paging_settings(*spec);
  // Without paging there is one request and no walk. The sink's answer is ignored because no page
  // follows that it could stop.
  if (settings.mode == "none") {
    auto sending = send_http_source_request(std::nullopt, {}, spec, client, std::move(parameter), ctx);
    Result<std::vector<plan::Row>> rows = co_await std::move(sending);
    if (!rows) co_return make_error(rows.error());
    auto taking = take(std::move(*rows));
    (void)co_await std::move(taking);
    co_return Result<void>{};
  }
  // Copied before the settings are moved into the walk, as the log line below still needs it.
  const std::string mode = settings.mode;
  PageWalk walk(std::move(settings));
  while (walk.more()) {
    // Taken before take_page raises the count, so the log names the page just read.
    const std::uint64_t number = walk.page_number();
    // The parameter row is copied for each page because the next page's request needs it again.
    auto exchanging = exchange_http_request(walk.next_url(), walk.page_query(), spec, client, parameter, ctx);
    Result<HttpExchange> exchange = co_await std::move(exchanging);
    if (!exchange) co_return make_error(exchange.error());
    Result<std::vector<plan::Row>> page = http_exchange_rows(*spec, *exchange);
    if (!page) co_return make_error(page.error());
    const std::size_t n = page->size();
    // The address the answer reports is preferred to the one requested, so a relative next link
    // resolves against the server that answered. The rows are inspected here, before they are
    // moved to the sink.
    walk.take_page(*page, exchange->response.url.empty() ? exchange->url : exchange->response.url);
    engine::panel_log(*ctx, "info", fmt::format("HTTP pagination {} page {}: {} rows", mode, number, n));
    auto taking = take(std::move(*page));
    // A closed output ends the walk as a success, even if the walk has just refused to go on.
    if (!co_await std::move(taking)) co_return Result<void>{};
    // Checked after the rows are handed on: the page that led to the refusal was itself read
    // correctly.
    if (!walk.refusal().empty()) co_return make_error(walk.refusal());
  }
  co_return Result<void>{};
}

std::string page_cursor(const std::vector<plan::Row>& rows, std::string_view cursor_path) {
  if (rows.empty()) return {};
  const plan::Row& first = rows.front();
  const plan::Value* parsed = plan::get_row_field(first, "body_parsed");
  std::optional<json::Json> found;
  if (parsed != nullptr && parsed->kind() == plan::ValueKind::Json)
    found = connectors::select_json_path(parsed->as_json(), cursor_path);
  else
    found = connectors::select_json_path(row_as_json_object(first), cursor_path);
  // A null cursor is the end of the list, as no cursor is: sent on as the text "null" it would
  // ask for the same pages again.
  if (!found || found->is_null()) return {};
  // A string cursor is sent without JSON quotes; a number such as 42 becomes the text 42.
  if (found->is_string()) return found->get<std::string>();
  return json::to_compact(*found);
}

PagingSettings read_paging_settings(const plan::NodeSpec& spec) {
  PagingSettings s;
  s.mode = plan::read_prop_text(spec, "pagination", "none");
  // The other members keep their defaults here, as fetch_http_pages does not build a walk for this
  // mode.
  if (s.mode == "none") return s;
  s.max_pages = paging_number(spec, "maxPages", 0);
  // A size of 0 would make every answer "a full page" and an offset that never moves.
  s.page_size = paging_number(spec, "pageSize", 100);
  if (s.page_size == 0) s.page_size = 100;
  s.page_start = paging_number(spec, "pageStart", 1);
  s.page_param = plan::read_prop_text(spec, "pageParam", "page");
  s.offset_param = plan::read_prop_text(spec, "offsetParam", "offset");
  s.limit_param = plan::read_prop_text(spec, "limitParam", "limit");
  s.cursor_param = plan::read_prop_text(spec, "cursorParam", "cursor");
  s.cursor_path = plan::read_prop_text(spec, "cursorPath", "$.meta.next_cursor");
  return s;
}

// Splits the value at commas and takes the first piece marked next that has a complete pair of
// angle brackets. For <a?page=2>; rel="next", <a?page=9>; rel="last" the first piece matches and
// gives a?page=2.
std::optional<std::string> parse_link_next(std::string_view link) {
  std::size_t start = 0;
  while (start <= link.size()) {
    std::size_t comma = link.find(',', start);
    if (comma == std::string_view::npos) comma = link.size();
    const std::string_view piece = link.substr(start, comma - start);
    if (piece.find("rel=\"next\"") != std::string_view::npos || piece.find("rel=next") != std::string_view::npos) {
      const std::size_t open = piece.find('<');
      if (open != std::string_view::npos) {
        const std::size_t close = piece.find('>', open + 1);
        if (close != std::string_view::npos) return std::string(piece.substr(open + 1, close - open - 1));
      }
    }
    // After the last piece this is one past the size, which ends the loop.
    start = comma + 1;
  }
  return std::nullopt;
}

// page_ reads s_ and not the moved-from parameter, which relies on s_ being declared before it.
PageWalk::PageWalk(PagingSettings settings) : s_(std::move(settings)), page_(s_.page_start) {}

bool PageWalk::more() const {
  return !stopped_ && refusal_.empty() && (s_.max_pages == 0 || pages_done_ < s_.max_pages);
}

QueryPairs PageWalk::page_query() const {
  QueryPairs pairs;
  // A mode other than page, offset or cursor adds no pairs; in link mode the next URL carries the
  // position.
  if (s_.mode == "page") {
    pairs.emplace_back(s_.page_param, std::to_string(page_));
    pairs.emplace_back(s_.limit_param, std::to_string(s_.page_size));
  } else if (s_.mode == "offset") {
    pairs.emplace_back(s_.offset_param, std::to_string(offset_));
    pairs.emplace_back(s_.limit_param, std::to_string(s_.page_size));
  } else if (s_.mode == "cursor") {
    // The first request has no cursor yet, so the parameter is left out instead of being sent
    // empty.
    if (!cursor_.empty()) pairs.emplace_back(s_.cursor_param, cursor_);
    // Cursor APIs take their page size under this one name, whatever limitParam says.
    pairs.emplace_back("limit", std::to_string(s_.page_size));
  }
  return pairs;
}

void PageWalk::take_page(const std::vector<plan::Row>& rows, std::string_view request_url) {
  const std::uint64_t n = rows.size();
  bool next = false;
  if (s_.mode == "page" || s_.mode == "offset") {
    // A short page is taken as the last. With a size of 100, 251 rows arrive as 100, 100 and 51;
    // exactly 200 rows cost a third request, which returns none.
    next = n >= s_.page_size;
    if (s_.mode == "page")
      ++page_;
    else
      offset_ += s_.page_size;
  } else if (s_.mode == "cursor") {
    cursor_ = page_cursor(rows, s_.cursor_path);
    next = !cursor_.empty();
    // The insertion fails when the cursor was seen before, which catches longer cycles as well as
    // an immediate repeat.
    if (next && !followed_.insert(cursor_).second)
      refusal_ = fmt::format("HTTP pagination: the cursor '{}' repeats one already followed", cursor_);
  } else if (s_.mode == "link") {
    std::optional<std::string> link;
    // The headers are read from the first row, so a page without rows ends link paging.
    if (n > 0) {
      const plan::Value* headers = plan::get_row_field(rows.front(), "headers");
      if (headers != nullptr && headers->kind() == plan::ValueKind::Json && headers->as_json().is_object()) {
        auto found = headers->as_json().find("link");
        if (found != headers->as_json().end() && found->is_string())
          link = parse_link_next(found->get_ref<const std::string&>());
      }
    }
    next_url_.reset();
    if (link) {
      // A relative target names a page of the server that answered.
      Result<std::string> resolved = connectors::resolve_url(request_url, *link);
      if (!resolved) {
        refusal_ = fmt::format("HTTP pagination: next page: {}", resolved.error());
      } else {
        // The first page's own address is recorded too; otherwise a link back to it would be
        // followed once before being noticed.
        if (followed_.empty()) followed_.insert(std::string(request_url));
        if (!followed_.insert(*resolved).second)
          refusal_ = "HTTP pagination: the next page's URL repeats one already followed";
        next_url_ = std::move(*resolved);
      }
      // Set even when the link was refused: the list did not end, and the refusal is what stops
      // more().
      next = true;
    }
  }
  ++pages_done_;
  // The cap is a refusal only if another page was asked for: a listing that ends on page 1000
  // succeeds, one that names page 1001 fails. With maxPages set, more() ends the walk without an
  // error.
  if (!next) {
    stopped_ = true;
  } else if (refusal_.empty() && s_.max_pages == 0 && pages_done_ >= kDefaultPageCap) {
    refusal_ = fmt::format("HTTP pagination: more than {} pages; set maxPages to read more", kDefaultPageCap);
  }
}

}  // namespace velmora::nodes::http_common
