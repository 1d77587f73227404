/*
 * Carries result rows from an HTTP call to the node's output, filling in fields of the parameter
 * row on the way. page_rows_to wraps push_page_rows as the sink that the page reader calls once
 * per page, and logged_http_row_error gives a failed call a row joined in the same way.
 */
#include "nodes/http_common/http_row_join.h"

#include <vector>

#include <fmt/format.h>

#include "connectors/http_response_rows.h"
#include "engine/node_kit.h"

namespace velmora::nodes::http_common {
namespace {

asio::awaitable<bool> push_page_rows(engine::RowBatchWriter* output, const plan::Row* joined,
                                     std::vector<plan::Row> rows) {
  for (plan::Row& row : rows) {
    // Joined before the push, which gives the row away.
    if (joined != nullptr) add_parameter_fields(row, *joined);
    if (!output->push(std::move(row))) co_return false;
    if (output->full() && !co_await output->flush()) co_return false;
  }
  // The next page is a wait of its own: this page's rows leave first.
  co_return co_await output->flush();
}

}  // namespace

void add_parameter_fields(plan::Row& row, const plan::Row& parameter) {
  const std::vector<std::string>& names = parameter.names();
  // Bounded by both lists, so a name without a value is passed over instead of reading past the
  // end.
  for (std::size_t i = 0; i < names.size() && i < parameter.values.size(); ++i)
    plan::add_row_field_if_absent(row, names[i], parameter.values[i]);
}

plan::Row logged_http_row_error(const engine::NodeContext& ctx, const std::string& message, const plan::Row* joined) {
  engine::panel_log(ctx, "error", fmt::format("HTTP row error: {}", message));
  plan::Row error = connectors::http_error_row(message);
  if (joined != nullptr) add_parameter_fields(error, *joined);
  return error;
}

PageRowsSink page_rows_to(engine::RowBatchWriter* output, const plan::Row* joined) {
  // The closure holds the two pointers and no copies, so both objects must live until the last
  // page is taken.
  return [output, joined](std::vector<plan::Row> rows) { return push_page_rows(output, joined, std::move(rows)); };
}

}  // namespace velmora::nodes::http_common
