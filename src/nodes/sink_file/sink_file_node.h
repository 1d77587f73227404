#pragma once
// The sink_file node: the rows of its input written to local files (records in a format, or
// the content of one field), split by field, date or size; once its input ends, a command per
// written file, a completion webhook, and one signal row per file (or the rows, replayed).
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::sink_file {

asio::awaitable<Result<monitor::NodeStats>> run_sink_file(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_file
