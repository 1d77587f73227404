#pragma once
// The stop node: ends its lane deliberately when rows reach it, at the first row or once
// its input is exhausted. The lane then succeeds and its transactions are rolled back.
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_dispatch.h"
#include "plan/row.h"

namespace velmora::nodes::stop {

// The row the lane's error handler receives from a stop node: the eight error fields with
// _error_source and _error_node_type "stop", not critical, not excluded.
plan::Row build_stop_error_row(std::string_view node_id, std::string_view reason, std::string_view lane_id);

asio::awaitable<Result<monitor::NodeStats>> run_stop(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::stop
