#pragma once
// The explode node: the elements of an array or object held in a field (as a JSON value or
// as JSON text) become rows, or the rows of a lane dataset are sent on.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "nodes/explode/explode_settings.h"

namespace velmora::nodes::explode {

asio::awaitable<Result<monitor::NodeStats>> run_explode(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::explode
