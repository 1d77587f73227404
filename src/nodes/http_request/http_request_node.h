#pragma once
// The http_request node: one request sequence (all pages) per input row, the input row filling
// the request's templates; the rows of each answer go downstream, joined by default with the
// input row's fields. A failed call becomes an error row and never fails the node.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::http_request {

asio::awaitable<Result<monitor::NodeStats>> run_http_request(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::http_request
