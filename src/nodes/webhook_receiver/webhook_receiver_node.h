#pragma once
// The webhook_receiver node: a source whose rows are the calls a receiver server accepted on
// the node's path. The node names its server (its resource id, else its node id), starts it
// when it does not run yet, subscribes its path, and takes the queued calls one per poll until
// its listening time is over, the run is terminated, or nobody reads its output.
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/webhook_intake.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::webhook_receiver {

struct WebhookReceiverSettings {
  std::string server_name;
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 9110;
  std::vector<std::string> ip_whitelist;
  std::string path = "/webhook";
  std::string hmac_secret;
  std::string sig_header = "X-Hub-Signature-256";
  std::string sig_algo = "sha256";
  std::uint64_t dedup_ttl_sec = 3600;
  std::uint64_t max_buffer = 1000;
  std::string overflow = "drop_oldest";
  std::uint64_t poll_interval_ms = 200;
  std::uint64_t listen_sec = 0;
  std::uint64_t debounce_ms = 0;
};

WebhookReceiverSettings read_webhook_receiver_settings(const plan::NodeSpec& spec, const std::string& node_id);

// The row of one accepted call: the event's fields, then the members of an object payload.
plan::Row webhook_event_row(const connectors::WebhookEvent& event);

asio::awaitable<Result<monitor::NodeStats>> run_webhook_receiver(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::webhook_receiver
