#pragma once
// The union node: several input flows merged into one, whole inputs one after another
// (concat), row by row as rows become ready (mix), or the i-th rows of every input combined
// (zip), optionally unified over declared fields and tagged with their input.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "nodes/union/union_settings.h"

namespace velmora::nodes::union_ {

asio::awaitable<Result<monitor::NodeStats>> run_union(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::union_
