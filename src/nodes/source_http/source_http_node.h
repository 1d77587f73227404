#pragma once
// The source_http node: reads an HTTP API into the flow. Every row reaching its input is a
// parameter row that fills the request's templates; the whole request sequence (all pages) is
// made once per parameter row, one after another, or once with an empty row when no row came.
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "plan/row.h"

namespace velmora::nodes::source_http {

asio::awaitable<Result<monitor::NodeStats>> run_source_http(engine::NodeContext ctx, engine::NodePorts ports);

// Adds the parameter row's fields that the result row lacks, in the parameter row's order: the
// answer's fields win.
void add_parameter_fields(plan::Row& row, const plan::Row& parameter);

// Logs "HTTP row error: {message}" and gives the error row standing for the failed call,
// joined with the parameter row's fields when one is given.
plan::Row logged_http_row_error(const engine::NodeContext& ctx, const std::string& message, const plan::Row* joined);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_http
