#pragma once
// The tmap node: every lookup flow loaded into a key table, then the main flow joined with
// them into lookup combinations, each offered to every output through its filter; main rows
// an inner lookup eliminates go to "output_rejected" when the plan has it.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::tmap {

asio::awaitable<Result<monitor::NodeStats>> run_tmap(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::tmap
