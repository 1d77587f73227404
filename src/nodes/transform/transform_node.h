#pragma once
// The transform node (also entered as transform_fields): named fields computed from
// expressions for every row, added to the row, replacing its fields, or making up the whole
// output row.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_dispatch.h"
#include "nodes/transform/transform_settings.h"

namespace velmora::nodes::transform {

asio::awaitable<Result<monitor::NodeStats>> run_transform(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::transform
