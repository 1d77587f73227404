#pragma once
// The sink_mqtt node: every input row published as one MQTT message over a connection of its
// own (connect, publish, acknowledgement, disconnect), to a fixed topic or one taken from the
// row. Five failed rows are tolerated; the sixth fails the node. A summary row follows the
// input's end.
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "plan/row.h"

namespace velmora::nodes::sink_mqtt {

// The message of a row: "json" its compact JSON (fields in name order), "bytes" that text in
// base64, "text" the text of the field whose name sorts first (a row without fields: its
// JSON). Any other form behaves as "json".
std::string mqtt_payload(const plan::Row& row, std::string_view serialization);

plan::Row build_mqtt_summary_row(std::uint64_t published, std::uint64_t errors, std::string_view topic);

asio::awaitable<Result<monitor::NodeStats>> run_sink_mqtt(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_mqtt
