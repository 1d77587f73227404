#pragma once
// The sink_kafka node: every input row becomes one record of a topic, published through a
// Kafka REST proxy in requests of at most 100 records, then one summary row.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "nodes/kafka_rest/kafka_rest.h"
#include "plan/row.h"

namespace velmora::nodes::sink_kafka {

inline constexpr std::size_t kRecordsPerRequest = 100;

// One record per row, in row order: {"key", "value"} with the row as a JSON object.
std::vector<json::Json> make_kafka_records(std::span<const plan::Row> rows, std::string_view key_type,
                                           std::string_view key_field);
// The records as the binary embedded format carries them: key and value as base64 of their
// bytes (a key's text, a value's compact JSON text).
void encode_binary_records(std::vector<json::Json>& records);

kafka_rest::RestCall produce_call(std::string_view base, std::string_view topic, bool json_format,
                                  std::span<const json::Json> records);
// How many records of a request of `batch` records the proxy took, or the node's failure text
// when it refused some of them.
Result<std::uint64_t> read_published_count(const kafka_rest::RestAnswer& answer, std::size_t batch);

plan::Row kafka_summary_row(std::uint64_t published, std::string_view topic);

asio::awaitable<Result<monitor::NodeStats>> run_sink_kafka(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_kafka
