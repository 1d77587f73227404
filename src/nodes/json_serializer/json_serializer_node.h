#pragma once
// The json_serializer node: every row of every input port becomes part of one JSON document,
// sent as text in the one field of one output row. The ports' names are the handles the
// settings refer to; the document follows a tree, per-handle mappings, or lists rows whole.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::json_serializer {

asio::awaitable<Result<monitor::NodeStats>> run_json_serializer(engine::NodeContext ctx, engine::NodePorts ports);

// The document as text, compact or indented; the writer refuses a text that is not UTF-8
// ("serialization failed: ..."), as a strict JSON writer would.
Result<std::string> write_json_document(const json::Json& doc, bool pretty);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::json_serializer
