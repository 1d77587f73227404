#pragma once
// The error handler node: the lane's one receiver of error rows. Each row is logged on the
// panel, forwarded on "error_out", dropped, or made to abort the lane, by the first rule
// that matches it.
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_dispatch.h"

namespace velmora::nodes::error_handler {

struct ErrorRule {
  std::string match_type;
  std::string match_value;
  std::string action;
};

// The rules from their JSON text (an array of objects, or of arrays of up to three texts in
// the order matchType, matchValue, action). Any fault in the text gives no rules at all.
std::vector<ErrorRule> parse_error_rules(std::string_view text);

asio::awaitable<Result<monitor::NodeStats>> run_error_handler(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::error_handler
