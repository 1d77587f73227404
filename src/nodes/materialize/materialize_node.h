#pragma once
// The materialize node: its flow is collected in memory (bounded, optionally one row per key)
// and published as a lane dataset; downstream it passes rows through, replays them, or sends
// one signal row once the dataset is ready.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "nodes/materialize/materialize_settings.h"

namespace velmora::nodes::materialize {

asio::awaitable<Result<monitor::NodeStats>> run_materialize(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::materialize
