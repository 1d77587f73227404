#include "nodes/source_activemq/source_activemq_node.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/json.h"
#include "base/secrets.h"
#include "connectors/cleartext_password.h"
#include "connectors/stomp_connection.h"
#include "engine/node_kit.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::source_activemq {
namespace {

using connectors::StompConnection;
using connectors::StompMessage;
using engine::NodeClock;

constexpr std::string_view kKind = "source_activemq";

struct ConsumerSettings {
  std::string destination;
  std::string dest_type;
  bool client_ack = false;
  std::string selector;
  std::uint64_t receive_timeout_ms = 5000;
  std::uint64_t max_messages = 1000;
  bool json_payload = true;
  std::optional<std::uint32_t> prefetch;
  std::optional<std::string> client_id;  // durable subscriptions only
  std::string protocol;
};

std::optional<std::uint32_t> prefetch_of(const std::string& text) {
  auto n = plan::json_as_unsigned(json::Json(text));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

ConsumerSettings read_consumer_settings(const plan::NodeSpec& spec, const std::string& node_id) {
  ConsumerSettings s;
  s.destination = plan::read_prop_text(spec, "destination", "pipeline.input");
  s.dest_type = plan::read_prop_text(spec, "destType", "queue");
  s.client_ack = plan::read_prop_text(spec, "ackMode", "auto") == "client";
  s.selector = plan::read_prop_text(spec, "selector", "");
  s.receive_timeout_ms = plan::read_prop_unsigned(spec, "receiveTimeout", 5000);
  s.max_messages = plan::read_prop_unsigned(spec, "maxMessages", 1000);
  s.json_payload = plan::read_prop_text(spec, "payloadFormat", "json") == "json";
  s.prefetch = prefetch_of(plan::read_prop_text(spec, "prefetch", ""));
  if (plan::read_prop_text(spec, "durable", "false") == "true") s.client_id = fmt::format("velmora-{}", node_id);
  s.protocol = plan::read_prop_text(spec, "protocol", "stomp");
  return s;
}

// The acknowledgement of one message in the form the broker's version reads: 1.2 names the
// message by its ack header, the older versions by message-id and subscription.
std::optional<std::vector<std::pair<std::string, std::string>>> ack_headers(const StompMessage& m,
                                                                            connectors::StompVersion version) {
  auto id = m.headers.find("message-id");
  if (version == connectors::StompVersion::v1_2) {
    auto ack = m.headers.find("ack");
    if (ack != m.headers.end()) return std::vector<std::pair<std::string, std::string>>{{"id", ack->second}};
    if (id == m.headers.end()) return std::nullopt;
    return std::vector<std::pair<std::string, std::string>>{{"id", id->second}};
  }
  if (id == m.headers.end()) return std::nullopt;
  return std::vector<std::pair<std::string, std::string>>{{"message-id", id->second}, {"subscription", "sub-0"}};
}

// Connects, subscribes and collects messages until the window ends, the count is reached or
// the connection fails (after at least one message, the messages kept so far are the result).
asio::awaitable<Result<std::vector<StompMessage>>> consume_messages(connectors::StompResource resource,
                                                                    ConsumerSettings s) {
  auto connecting = connectors::connect_stomp(std::move(resource), s.client_id, connectors::StompSide::consumer);
  Result<StompConnection> connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).take_error();
  StompConnection connection = std::move(*connected);

  const std::string subscribed = connectors::build_stomp_destination(s.destination, s.dest_type);
  std::vector<std::pair<std::string, std::string>> headers{
      {"id", "sub-0"}, {"destination", subscribed}, {"ack", s.client_ack ? "client" : "auto"}};
  if (!s.selector.empty()) headers.emplace_back("selector", s.selector);
  if (s.prefetch && *s.prefetch != 0) headers.emplace_back("activemq.prefetchSize", std::to_string(*s.prefetch));
  if (s.client_id) headers.emplace_back("activemq.subscriptionName", *s.client_id);
  Result<std::string> subscribe = connectors::compose_stomp_frame("SUBSCRIBE", headers, "", connection.version());
  if (!subscribe) co_return make_error(fmt::format("STOMP SUBSCRIBE failed: {}", subscribe.error()));
  auto writing = connection.write_frame(std::move(*subscribe));
  Result<void> written = co_await std::move(writing);
  if (!written) co_return make_error(fmt::format("STOMP SUBSCRIBE failed: {}", written.error()));

  // Fixed once: the window bounds the whole receive phase. One too far ahead for the clock
  // is no window.
  std::optional<NodeClock::time_point> deadline;
  const auto now = NodeClock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::time_point::max() - now);
  if (s.receive_timeout_ms > 0 && s.receive_timeout_ms < static_cast<std::uint64_t>(room.count()))
    deadline = now + std::chrono::milliseconds(s.receive_timeout_ms);

  std::vector<StompMessage> messages;
  for (;;) {
    if (s.max_messages > 0 && messages.size() >= s.max_messages) break;
    Result<connectors::StompFrame> frame = make_error("");
    if (deadline) {
      const auto left = *deadline - NodeClock::now();
      if (left <= NodeClock::duration::zero()) break;
      auto reading = runtime::with_time_limit(connection.read_frame(), left);
      std::optional<Result<connectors::StompFrame>> got = co_await std::move(reading);
      if (!got) break;
      frame = std::move(*got);
    } else {
      auto reading = connection.read_frame();
      frame = co_await std::move(reading);
    }
    if (!frame) {
      if (messages.empty()) co_return make_error(fmt::format("STOMP: read error: {}", frame.error()));
      diag::stderr_line(secrets::mask_secrets(fmt::format("[stomp] {} — {} messages kept", frame.error(), messages.size())));
      break;
    }
    if (frame->command == "ERROR")
      co_return make_error(fmt::format("STOMP ERROR: {}", connectors::format_stomp_error(*frame)));
    if (frame->command != "MESSAGE") continue;
    StompMessage message = connectors::parse_stomp_message_frame(*frame, subscribed);
    if (s.client_ack) {
      if (auto ack = ack_headers(message, connection.version())) {
        // A failed acknowledgement leaves the message with the broker for redelivery; the
        // message is still taken.
        if (Result<std::string> bytes = connectors::compose_stomp_frame("ACK", *ack, "", connection.version())) {
          auto acking = connection.write_frame(std::move(*bytes));
          (void)co_await std::move(acking);
        }
      }
    }
    messages.push_back(std::move(message));
  }
  auto leaving = connection.write_frame(std::string("DISCONNECT\nreceipt:rec-1\n\n\0", 27));
  (void)co_await std::move(leaving);
  co_return messages;
}

plan::Row message_row(StompMessage m, bool json_payload) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "destination", plan::Value::string(std::move(m.destination)));
  plan::Value payload = plan::Value::null();
  if (json_payload) {
    if (auto doc = json::parse(m.body)) payload = plan::Value::json(std::move(*doc));
  }
  if (payload.is_null()) payload = plan::Value::string(std::move(m.body));
  plan::put_row_field(row, "payload", std::move(payload));
  json::Json headers = json::Json::object();
  for (auto& [name, value] : m.headers) headers[name] = value;
  plan::put_row_field(row, "headers", plan::Value::json(std::move(headers)));
  plan::put_row_field(row, "message_id", plan::Value::string(std::move(m.message_id)));
  plan::put_row_field(row, "received_at", plan::Value::string(std::move(m.received_at)));
  return row;
}

Error consumer_failure(const engine::NodeContext& ctx, std::string text) {
  monitor::emit_node_failed(ctx.source, text);
  return make_error(std::move(text));
}

asio::awaitable<void> until_consumer_terminated(engine::TerminationToken termination) {
  co_await termination.cancelled();
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_source_activemq(engine::NodeContext ctx, engine::NodePorts ports) {
  auto waiting = engine::read_parameter_row(std::string(ctx.node_id()), std::string(kKind), std::move(ports.main_input));
  auto parameter = co_await std::move(waiting);
  if (!parameter) co_return make_error(parameter.error());
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("source_activemq {}: {}", ctx.node_id(), spec.error()));
  ConsumerSettings s = read_consumer_settings(*spec, ctx.node_id());
  // Read before the report so that the broker settings are not named as unused.
  connectors::StompResource resource = connectors::read_stomp_resource(*spec);
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  if (s.protocol != "stomp")
    co_return consumer_failure(
        ctx, fmt::format("ActiveMQ Consumer: protocol '{}' is not supported — use STOMP (port 61613)", s.protocol));
  monitor::NodeStats stats;
  if (!ports.main_output) co_return stats;

  const auto start = NodeClock::now();
  // The broker connection has no TLS.
  if (!resource.password.empty()) connectors::warn_cleartext_password(ctx.source, "STOMP", resource.host);
  engine::panel_log(ctx, "info",
                    fmt::format("ActiveMQ Consumer — {}:{} | {}: {}", resource.host, resource.port, s.dest_type,
                                s.destination));
  const bool json_payload = s.json_payload;
  // The run's termination abandons the consumer: its connection is dropped and nothing it
  // collected becomes a row.
  auto consuming = consume_messages(std::move(resource), std::move(s));
  auto terminated = until_consumer_terminated(ctx.termination);
  auto racing = runtime::race(std::move(consuming), std::move(terminated));
  auto first = co_await std::move(racing);
  std::vector<StompMessage> messages;
  if (first.index() == 0) {
    Result<std::vector<StompMessage>>& consumed = std::get<0>(first);
    if (!consumed) co_return consumer_failure(ctx, fmt::format("ActiveMQ Consumer: {}", consumed.error()));
    messages = std::move(*consumed);
  }
  engine::panel_log(ctx, "info", fmt::format("ActiveMQ Consumer: received {} messages", messages.size()));

  engine::RowBatchWriter output(*ports.main_output);
  for (StompMessage& m : messages) {
    if (!output.push(message_row(std::move(m), json_payload))) break;
    if (output.full() && !co_await output.flush()) break;
  }
  (void)co_await output.flush();
  stats.rows_out = output.delivered();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "source_activemq", .shape = engine::PortShape::main_in_out, .body = run_source_activemq};
}

}  // namespace velmora::nodes::source_activemq
