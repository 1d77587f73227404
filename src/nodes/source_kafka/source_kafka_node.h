#pragma once
// The source_kafka node: one consumer instance on a Kafka REST proxy per run — created in the
// group, subscribed to the topics, one fetch, one row per record — and deleted again, also when
// the run fails or is cancelled.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "nodes/kafka_rest/kafka_rest.h"
#include "plan/row.h"

namespace velmora::nodes::source_kafka {

struct ConsumerSettings {
  std::string base;  // proxy URL without trailing "/"
  std::string group;
  std::string instance_name;
  bool earliest = false;
  bool json_format = true;
  std::vector<std::string> topics;
  std::uint64_t poll_timeout_ms = 5000;
};

// "velmora_{ms}_{8 random hex digits}": runs of one group started in the same millisecond
// must not ask the proxy for the same instance.
std::string consumer_instance_name();
kafka_rest::RestCall consumer_creation_call(const ConsumerSettings& s);
// The instance URL from the proxy's answer, or the node's failure text.
Result<std::string> read_consumer_base_uri(const kafka_rest::RestAnswer& answer);
kafka_rest::RestCall subscription_call(const std::string& base_uri, const std::vector<std::string>& topics);
kafka_rest::RestCall records_fetch_call(const std::string& base_uri, const ConsumerSettings& s);
// The fetched records (a JSON array), or the error text of the fetch.
Result<json::Json> read_fetched_records(const kafka_rest::RestAnswer& answer);
// Commits the offsets of the records emitted (the fetched records' first ones).
kafka_rest::RestCall offsets_commit_call(const std::string& base_uri, std::span<const json::Json> emitted);
kafka_rest::RestCall consumer_deletion_call(const std::string& base_uri);

// The row of one fetched record.
plan::Row kafka_record_row(const json::Json& record, bool include_metadata);

asio::awaitable<Result<monitor::NodeStats>> run_source_kafka(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_kafka
