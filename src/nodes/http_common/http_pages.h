#pragma once
// Reading a paged HTTP API for one parameter row: page numbers, offsets, a cursor taken from
// each answer, or the Link header's rel="next". Every page is one complete request; the rows
// of all pages come back together once the last page has been read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The rows of every page for one parameter row, or the failure of the first page that failed
// (the rows of earlier pages are then dropped). Pointers must outlive the call.
asio::awaitable<Result<std::vector<plan::Row>>> fetch_http_pages(const plan::NodeSpec* spec,
                                                                 connectors::HttpClient* client, plan::Row parameter,
                                                                 const engine::NodeContext* ctx);

struct PagingSettings {
  std::string mode = "none";  // `pagination`, as written (it names the mode in the page log)
  std::uint64_t max_pages = 0;  // 0: no limit
  std::uint64_t page_size = 100;
  std::uint64_t page_start = 1;
  std::string page_param = "page";
  std::string offset_param = "offset";
  std::string limit_param = "limit";
  std::string cursor_param = "cursor";
  std::string cursor_path = "$.meta.next_cursor";
};

PagingSettings read_paging_settings(const plan::NodeSpec& spec);

// The URL of the first rel="next" piece of a Link header value, taken between its angle
// brackets as written (not resolved against the request).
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
  // The number of the page about to be fetched, from 1, for the log.
  std::uint64_t page_number() const { return pages_done_ + 1; }
  // The query pairs this page adds after the configured ones.
  QueryPairs page_query() const;
  // The URL of the next page in Link paging, once an answer has named one.
  const std::optional<std::string>& next_url() const { return next_url_; }
  // Takes the rows of the page just fetched and decides whether another one follows.
  void take_page(std::vector<plan::Row> rows);
  std::vector<plan::Row> take_rows() { return std::move(rows_); }

 private:
  PagingSettings s_;
  std::uint64_t pages_done_ = 0;
  std::uint64_t page_ = 0;
  std::uint64_t offset_ = 0;
  std::string cursor_;
  std::optional<std::string> next_url_;
  bool stopped_ = false;
  std::vector<plan::Row> rows_;
};

}  // namespace velmora::nodes::http_common
