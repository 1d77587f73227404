/*
 * Turns a bounded sample of MQTT traffic into rows. run_source_mqtt reads the resource and the
 * settings from the node's JSON and passes them to collect_mqtt_messages, which keeps the messages
 * in memory and closes the connection before it returns. Rows are built by mqtt_message_row only
 * after that, so a slow consumer downstream does not keep the broker connection open. Reaching a
 * limit, the end of the window or the run's termination ends the collection as a success with what
 * has arrived; a refused subscription or a connection error discards it and fails the node.
 */
#include "nodes/source_mqtt/source_mqtt_node.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "connectors/cleartext_password.h"
#include "engine/node_kit.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::source_mqtt {
namespace {

constexpr std::string_view kKind = "source_mqtt";
// Messages are held until the window closes; past this many bytes of topics and payloads the
// node stops listening, as it does at maxQueue, instead of growing without bound.
constexpr std::size_t kMaxHeldBytes = 64u << 20;

struct SourceMqttSettings {
  std::string topic;
  int qos = 1;
  std::uint64_t window_ms = 5000;
  std::uint64_t max_messages = 1000;
  bool parse_json = true;
};

// Settings other than 0 and 2 become 1, so 7 subscribes with QoS 1 instead of being rejected.
int subscription_qos(std::uint64_t setting) {
  if (setting == 0) return 0;
  if (setting == 2) return 2;
  return 1;
}

SourceMqttSettings read_source_mqtt_settings(const plan::NodeSpec& spec) {
  SourceMqttSettings s;
  s.topic = plan::read_prop_text(spec, "topic", "sensor/+/data");
  s.qos = subscription_qos(plan::read_prop_unsigned(spec, "qos", 1));
  // The deadline is computed from at most 2^40 ms, about 1.1e18 ns, so a huge setting cannot
  // overflow signed 64-bit nanoseconds.
  s.window_ms = plan::read_prop_unsigned(spec, "subscribeTimeout", 5000);
  s.max_messages = plan::read_prop_unsigned(spec, "maxQueue", 1000);
  // Only the exact text "json" turns parsing on; with other values payloads stay strings.
  s.parse_json = plan::read_prop_text(spec, "payloadFormat", "json") == "json";
  return s;
}

// The window's end or the run's termination, whichever comes first.
asio::awaitable<void> until_window_closes(std::chrono::steady_clock::time_point end, engine::TerminationToken termination) {
  // The caller is not told which of the two ended the wait, so both are handled alike and the
  // collected messages are kept.
  auto timer = runtime::sleep_until(end);
  auto terminated = termination.cancelled();
  auto racing = runtime::race(std::move(timer), std::move(terminated));
  (void)co_await std::move(racing);
}

struct CollectedMessages {
  std::vector<connectors::MqttMessage> messages;  // in arrival order
  bool at_byte_limit = false;  // listening stopped because they hold kMaxHeldBytes
};

// Connects, subscribes and listens; the messages, or the failure's text.
asio::awaitable<Result<CollectedMessages>> collect_mqtt_messages(connectors::MqttResource resource, SourceMqttSettings s,
                                                                 engine::TerminationToken termination) {
  CollectedMessages collected;
  std::size_t held_bytes = 0;
  // Checked before the connection is opened, so an unusable filter fails without contacting the
  // broker.
  if (auto refusal = connectors::mqtt_filter_refusal(s.topic))
    co_return make_error(fmt::format("MQTT subscribe failed: {}", *refusal));
  connectors::MqttConnection connection = connectors::MqttConnection::open(resource);
  auto connecting = connectors::await_mqtt_connack(&connection, resource.connect_timeout);
  Result<void> connected = co_await std::move(connecting);
  // Kept in a variable instead of returned at once, so that every failure after the open still
  // passes through the close below.
  std::optional<std::string> failure;
  if (!connected) {
    failure = connected.error();
  } else if (Result<void> subscribed = connection.subscribe(s.topic, s.qos); !subscribed) {
    failure = fmt::format("MQTT subscribe failed: {}", subscribed.error());
  } else {
    // Counted from the CONNACK.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(s.window_ms, 1ULL << 40));
    // With max_messages 0 the body never runs: the node connects, subscribes and ends with no
    // rows.
    while (collected.messages.size() < s.max_messages) {
      // Tested before the next wait, so the message that crosses the limit is kept and the total
      // can exceed it by part of one message. If that message also reaches max_messages, the loop
      // condition ends first and the flag stays false.
      if (held_bytes >= kMaxHeldBytes) {
        collected.at_byte_limit = true;
        break;
      }
      auto waiting = connection.next_event();
      // The deadline was fixed before the loop, so arriving messages do not extend the window.
      auto closing = until_window_closes(end, termination);
      auto racing = runtime::race(std::move(waiting), std::move(closing));
      auto first = co_await std::move(racing);
      if (first.index() == 1) break;
      connectors::MqttEvent& e = std::get<0>(first);
      if (e.kind == connectors::MqttEvent::Kind::message) {
        // Sizes are added before the move on the next line, which may leave the topic and payload
        // empty.
        held_bytes += e.message.topic.size() + e.message.payload.size();
        collected.messages.push_back(std::move(e.message));
      } else if (e.kind == connectors::MqttEvent::Kind::subscribed && e.refused) {
        // Listening on would end as a success with no rows, as if the topic were quiet.
        failure = fmt::format("MQTT subscribe failed: the broker refused the topic filter '{}'", s.topic);
        break;
      } else if (e.kind == connectors::MqttEvent::Kind::error) {
        failure = fmt::format("MQTT connection error: {}", e.error);
        break;
      }
    }
  }
  auto closing = connection.close();
  co_await std::move(closing);
  // Messages collected before the failure are dropped here; the caller gets either messages or an
  // error.
  if (failure) co_return make_error(std::move(*failure));
  co_return collected;
}

}  // namespace

plan::Row mqtt_message_row(const connectors::MqttMessage& message, bool parse_json) {
  std::string payload = text::lossy_utf8(message.payload);
  plan::Value payload_value;
  std::optional<json::Json> doc;
  // A payload that does not parse is no error: {"t":21} becomes a Json value, while the text
  // offline stays a string.
  if (parse_json) {
    if (auto parsed = json::parse(payload)) doc = std::move(*parsed);
  }
  payload_value = doc ? plan::Value::json(std::move(*doc)) : plan::Value::string(std::move(payload));
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "topic", plan::Value::string(message.topic));
  plan::put_row_field(row, "payload", std::move(payload_value));
  plan::put_row_field(row, "qos", plan::Value::integer(message.qos));
  plan::put_row_field(row, "retain", plan::Value::boolean(message.retain));
  plan::put_row_field(row, "received_at", plan::Value::string(message.received_at));
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_source_mqtt(engine::NodeContext ctx, engine::NodePorts ports) {
  // A connected input is awaited first, so the broker is not contacted before this wait ends, and
  // a failure here ends the node.
  if (ports.main_input) {
    auto waiting = engine::read_parameter_row(ctx.node_id(), std::string(kKind), std::move(ports.main_input));
    auto parameter = co_await std::move(waiting);
    if (!parameter) co_return make_error(parameter.error());
  }
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("source_mqtt {}: {}", ctx.node_id(), spec.error()));
  if (!spec->resource().is_object())
    co_return engine::fail_node_published(ctx, kKind, "no MQTT resource configured (select a broker in the node panel)");
  Result<connectors::MqttResource> resource = connectors::read_mqtt_resource(*spec);
  const SourceMqttSettings settings = read_source_mqtt_settings(*spec);
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  // Acted on only after the unused properties are reported, so a bad resource does not suppress
  // that report.
  if (!resource) co_return engine::fail_node_published(ctx, kKind, resource.error());
  if (resource->username && resource->password && !resource->password->empty() && !resource->use_tls)
    connectors::warn_cleartext_password(ctx.source, "MQTT", resource->host);

  monitor::NodeStats stats;
  // Without a connected output there is nobody to receive rows, so the node completes with zero
  // counts and never connects.
  if (!ports.main_output) {
    monitor::emit_node_completed(ctx.source, stats);
    co_return stats;
  }
  const auto start = engine::NodeClock::now();
  engine::panel_log(ctx, "info",
                    fmt::format("MQTT: {}:{} | topic {} | timeout {}ms", resource->host, resource->port, settings.topic,
                                settings.window_ms));
  auto collecting = collect_mqtt_messages(*resource, settings, ctx.termination);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return engine::fail_node_published(ctx, kKind, collected.error());

  if (collected->at_byte_limit)
    engine::panel_log(ctx, "warn",
                      fmt::format("MQTT: listening stopped at {} messages: they hold {} MiB, the most kept at once",
                                  collected->messages.size(), kMaxHeldBytes >> 20));
  engine::panel_log(ctx, "info", fmt::format("MQTT: received {} messages", collected->messages.size()));
  engine::RowBatchWriter output(*ports.main_output);
  // A false result from push or flush ends the loop; the flush after it sends the last, partly
  // filled batch.
  for (const connectors::MqttMessage& message : collected->messages) {
    if (!output.push(mqtt_message_row(message, settings.parse_json))) break;
    if (output.full() && !co_await output.flush()) break;
  }
  (void)co_await output.flush();
  // Read after the final flush, so that rows of the last batch can be counted.
  stats.rows_out = output.delivered();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The node may start without an input, which is why the body tests ports.main_input before using
// it.
engine::NodeKindDefinition kind_definition() {
  return {.kind = "source_mqtt", .shape = engine::PortShape::main_in_out, .requires_input = false, .body = run_source_mqtt};
}

}  // namespace velmora::nodes::source_mqtt
