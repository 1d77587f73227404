#pragma once
// The webhook_responder node: a status endpoint whose response headers carry values from the
// running flow. In mode "flow" the headers are built from each input row (passed on
// unchanged); in mode "monitor" once from the lane variables. The endpoint is up from the
// node's start until its listening time is over or the run is terminated.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::webhook_responder {

// Header name → value template ("$name" references); not a JSON object gives no headers.
std::map<std::string, std::string> build_responder_headers(std::string_view header_template,
                                                           const std::map<std::string, std::string>& variables);

// Split at ",", trimmed, upper-cased, empty pieces dropped.
std::vector<std::string> parse_responder_methods(std::string_view text);

asio::awaitable<Result<monitor::NodeStats>> run_webhook_responder(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::webhook_responder
