#pragma once
// Reading a paged HTTP API for one parameter row: page numbers, offsets, a cursor taken from
// each answer, or the Link header's rel="next". Every page is one complete request; the rows
// of each page are handed on as soon as the page is read, so a long listing is never held
// whole. A listing that would never end (a cursor or next URL repeating one already followed,
// more pages than the cap) stops with an error.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/http_client.h"
#include "engine/node_context.h"
#include "engine/termination_token.h"
#include "runtime/race.h"
#include "nodes/http_common/http_source_request.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::http_common {

// The outcome of the work, or none when the run was terminated first (the work's wait is then
// cancelled, which abandons its transfer).
inline asio::awaitable<void> until_run_terminated(engine::TerminationToken termination) {
  co_await termination.cancelled();
}
template <class T>
asio::awaitable<std::optional<T>> unless_terminated(asio::awaitable<T> work, engine::TerminationToken termination) {
  auto racing = runtime::race(std::move(work), until_run_terminated(std::move(termination)));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Takes the rows of one page; false when nobody takes more (the output has closed).
using PageRowsSink = std::function<asio::awaitable<bool>(std::vector<plan::Row>)>;

// Reads every page for one parameter row, handing each page's rows to `take` in page order;
// the failure of the first page that failed (the rows of earlier pages have left by then).
// Pointers must outlive the call.
asio::awaitable<Result<void>> fetch_http_pages(const plan::NodeSpec* spec, connectors::HttpClient* client,
                                               plan::Row parameter, const engine::NodeContext* ctx,
                                               PageRowsSink take);

// Pages a call reads at most when `maxPages` sets no limit.
inline constexpr std::uint64_t kDefaultPageCap = 1000;

struct PagingSettings {
  std::string mode = "none";  // `pagination`, as written (it names the mode in the page log)
  std::uint64_t max_pages = 0;  // 0: up to kDefaultPageCap, then an error
  std::uint64_t page_size = 100;  // never 0
  std::uint64_t page_start = 1;
  std::string page_param = "page";
  std::string offset_param = "offset";
  std::string limit_param = "limit";
  std::string cursor_param = "cursor";
  std::string cursor_path = "$.meta.next_cursor";
};

PagingSettings read_paging_settings(const plan::NodeSpec& spec);

// The URL of the first rel="next" piece of a Link header value, taken between its angle
// brackets as written (PageWalk resolves it against the request URL).
std::optional<std::string> parse_link_next(std::string_view link);

// The next cursor named by the first row of a page: taken from its parsed body when the answer
// was read whole, else from the row itself. Empty when the page has no rows, the path selects
// nothing or selects null.
std::string page_cursor(const std::vector<plan::Row>& rows, std::string_view cursor_path);

// Where one call stands in the pages: what the next request adds, and whether one follows.
class PageWalk {
 public:
  explicit PageWalk(PagingSettings settings);

  // Another page is to be fetched: the last one asked for more and maxPages is not reached.
  bool more() const;
  // Why the walk cannot go on although the last page asked for more: the page cap is reached,
  // or the next cursor or URL repeats one already followed. Empty while it can.
  const std::string& refusal() const { return refusal_; }
  // The number of the page about to be fetched, from 1, for the log.
  std::uint64_t page_number() const { return pages_done_ + 1; }
  // The query pairs this page adds after the configured ones.
  QueryPairs page_query() const;
  // The URL of the next page in Link paging, once an answer has named one.
  const std::optional<std::string>& next_url() const { return next_url_; }
  // Decides from the rows of the page just fetched, sent to `request_url`, whether another
  // one follows.
  void take_page(const std::vector<plan::Row>& rows, std::string_view request_url = {});

 private:
  PagingSettings s_;
  std::uint64_t pages_done_ = 0;
  std::uint64_t page_ = 0;
  std::uint64_t offset_ = 0;
  std::string cursor_;
  std::optional<std::string> next_url_;
  std::unordered_set<std::string> followed_;  // cursors or next URLs already asked for
  bool stopped_ = false;
  std::string refusal_;
};

}  // namespace velmora::nodes::http_common
