#pragma once
// The source_http node: reads an HTTP API into the flow. Every row reaching its input is a
// parameter row that fills the request's templates; the whole request sequence (all pages) is
// made once per parameter row, one after another, or once with an empty row when no row came.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::source_http {

asio::awaitable<Result<monitor::NodeStats>> run_source_http(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_http
