#pragma once
// The source_mqtt node: a sample of one MQTT topic filter. It connects, subscribes, collects
// the messages of one listening window (or up to a count), disconnects, and only then sends one
// row per message.
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/mqtt_connection.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "plan/row.h"

namespace velmora::nodes::source_mqtt {

// topic, payload (Json when `parse_json` and the text is one JSON document, else String), qos,
// retain, received_at. Invalid UTF-8 in the payload becomes U+FFFD.
plan::Row mqtt_message_row(const connectors::MqttMessage& message, bool parse_json);

asio::awaitable<Result<monitor::NodeStats>> run_source_mqtt(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_mqtt
