#include "nodes/http_common/http_row_join.h"

#include <vector>

#include <fmt/format.h>

#include "connectors/http_response_rows.h"
#include "engine/node_kit.h"

namespace velmora::nodes::http_common {

void add_parameter_fields(plan::Row& row, const plan::Row& parameter) {
  const std::vector<std::string>& names = parameter.names();
  for (std::size_t i = 0; i < names.size() && i < parameter.values.size(); ++i)
    plan::add_row_field_if_absent(row, names[i], parameter.values[i]);
}

plan::Row logged_http_row_error(const engine::NodeContext& ctx, const std::string& message, const plan::Row* joined) {
  engine::panel_log(ctx, "error", fmt::format("HTTP row error: {}", message));
  plan::Row error = connectors::http_error_row(message);
  if (joined != nullptr) add_parameter_fields(error, *joined);
  return error;
}

}  // namespace velmora::nodes::http_common
