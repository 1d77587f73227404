#pragma once
// The json_parser node: the JSON document held in one field of each input row becomes rows of
// one or more flows, each flow a path into the document sending its rows to the output port
// named by its id. Unreadable documents and rows missing a required field go to "reject" when
// it is enabled, and are counted either way; bad data never fails the node.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::json_parser {

asio::awaitable<Result<monitor::NodeStats>> run_json_parser(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::json_parser
