/*
 * Publishes each input row as one MQTT message over a connection of its own, strictly one row
 * after another. For each row the topic and payload are worked out first; then the connection is
 * opened, the message published, its acknowledgement awaited and the connection closed. The
 * outcome comes back as a Result, which the node loop counts. Too many failures end the node
 * early; otherwise the counts go into the log, the summary row and the statistics.
 */
#include "nodes/sink_mqtt/sink_mqtt_node.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/wall_clock.h"
#include "connectors/cleartext_password.h"
#include "connectors/mqtt_connection.h"
#include "engine/node_kit.h"
#include "plan/field_typing.h"
#include "plan/value.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_mqtt {
namespace {

constexpr std::string_view kKind = "sink_mqtt";
// Failed rows tolerated over the whole run; the sixth fails the node, even with successes in
// between.
constexpr std::uint64_t kTolerated = 5;
// Limits the whole wait for one message, not the wait for a single event.
constexpr auto kAckWait = std::chrono::seconds(5);

struct SinkMqttSettings {
  std::string topic;
  std::string topic_field;
  std::string serialization;
  int qos = 1;
  bool retain = false;
};

SinkMqttSettings read_sink_mqtt_settings(const plan::NodeSpec& spec) {
  SinkMqttSettings s;
  s.topic = plan::read_prop_text(spec, "topic", "pipeline/output");
  s.topic_field = plan::read_prop_text(spec, "topicField", "");
  const std::uint64_t qos = plan::read_prop_unsigned(spec, "qos", 1);
  // Only 0 and 2 are kept; any other number, such as 3 or 7, becomes 1.
  s.qos = qos == 0 ? 0 : qos == 2 ? 2 : 1;
  s.retain = plan::read_prop_bool(spec, "retain", false);
  s.serialization = plan::read_prop_text(spec, "serialization", "json");
  return s;
}

// The row's own field wins whenever it exists, whatever its value; the configured topic serves
// rows that lack it.
std::string row_topic(const plan::Row& row, const SinkMqttSettings& s) {
  if (!s.topic_field.empty()) {
    if (const plan::Value* v = plan::get_row_field(row, s.topic_field)) return plan::value_to_text(*v);
  }
  return s.topic;
}

// After the publish: at QoS 0 until it is written, at QoS 1 until its PUBACK, at QoS 2 until
// its PUBCOMP (the client reports each as the message's published event). Only then has the
// broker taken the message: the time running out is a failure of the row.
asio::awaitable<Result<void>> await_mqtt_ack(connectors::MqttConnection* connection, int mid, int qos) {
  // The deadline is fixed before the loop, so unrelated events cannot extend it: after events at 2
  // s and 4 s, one second is left.
  const auto end = std::chrono::steady_clock::now() + kAckWait;
  for (;;) {
    auto waiting = connection->next_event();
    auto timer = runtime::sleep_until(end);
    auto racing = runtime::race(std::move(waiting), std::move(timer));
    auto first = co_await std::move(racing);
    // The index follows the order of the arguments to race: 0 is the event, 1 the timer.
    if (first.index() == 1) {
      const char* awaited = qos == 0 ? "the message was not written" : qos == 1 ? "no PUBACK" : "no PUBCOMP";
      co_return make_error(fmt::format("MQTT ack failed: {} within {} s", awaited, kAckWait.count()));
    }
    connectors::MqttEvent& e = std::get<0>(first);
    // A published event with another message id is passed over and the loop waits on, whereas an
    // error event fails the row whatever its id.
    if (e.kind == connectors::MqttEvent::Kind::published && e.mid == mid) co_return Result<void>{};
    if (e.kind == connectors::MqttEvent::Kind::error) co_return make_error(fmt::format("MQTT ack failed: {}", e.error));
  }
}

// The parameters are taken by value because a coroutine keeps its own copies across suspensions; a
// reference to the caller's temporary payload could dangle.
asio::awaitable<Result<void>> publish_mqtt_row(connectors::MqttResource resource, std::string topic, std::string payload,
                                               int qos, bool retain) {
  connectors::MqttConnection connection = connectors::MqttConnection::open(resource);
  auto connecting = connectors::await_mqtt_connack(&connection, resource.connect_timeout);
  // This variable carries the outcome of each step in place of early returns, so that every
  // outcome reaches the close below.
  Result<void> done = co_await std::move(connecting);
  if (done) {
    Result<int> mid = connection.publish(topic, payload, qos, retain);
    if (!mid) {
      done = make_error(fmt::format("MQTT publish failed: {}", mid.error()));
    } else {
      auto acknowledging = await_mqtt_ack(&connection, *mid, qos);
      done = co_await std::move(acknowledging);
    }
  }
  // Runs after a failed connect or publish as well, and does not change the outcome already held.
  auto closing = connection.close();
  co_await std::move(closing);
  co_return done;
}

}  // namespace

// Text mode sends a single value, that of the field whose name sorts first by bytes, not the first
// column: with fields "topic" and "body" it is body. A row without fields falls through to JSON,
// as does any unknown serialization.
std::string mqtt_payload(const plan::Row& row, std::string_view serialization) {
  const std::vector<std::string>& names = row.names();
  if (serialization == "text" && !names.empty()) {
    std::size_t first = 0;
    for (std::size_t i = 1; i < names.size(); ++i)
      if (names[i] < names[first]) first = i;
    return plan::value_to_text(row.values[first]);
  }
  std::string text = json::to_compact(plan::row_to_json(row));
  // Here the message is the base64 text of the compact JSON, not raw bytes.
  if (serialization == "bytes") return base64::encode(text);
  return text;
}

plan::Row build_mqtt_summary_row(std::uint64_t published, std::uint64_t errors, std::string_view topic) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "_mqtt_published", plan::Value::integer(static_cast<std::int64_t>(published)));
  plan::put_row_field(row, "_mqtt_errors", plan::Value::integer(static_cast<std::int64_t>(errors)));
  plan::put_row_field(row, "topic", plan::Value::string(std::string(topic)));
  plan::put_row_field(row, "completed_at", plan::Value::date_time(wall_clock::rfc3339_local_now()));
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_sink_mqtt(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("sink_mqtt {}: {}", ctx.node_id(), spec.error()));
  // Tested before the resource is read, so a node without a broker gets this message and not one
  // from the reader.
  if (!spec->resource().is_object())
    co_return engine::fail_node_published(ctx, kKind, "no MQTT resource configured (select a broker in the node panel)");
  Result<connectors::MqttResource> resource = connectors::read_mqtt_resource(*spec);
  const SinkMqttSettings settings = read_sink_mqtt_settings(*spec);
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  if (!resource) co_return engine::fail_node_published(ctx, kKind, resource.error());
  // This only warns; publishing goes on without TLS.
  if (resource->username && resource->password && !resource->password->empty() && !resource->use_tls)
    connectors::warn_cleartext_password(ctx.source, "MQTT", resource->host);
  const auto start = engine::NodeClock::now();

  std::uint64_t received = 0, published = 0, errors = 0;
  // The port is used without a test, so kind_definition must keep requires_input true.
  engine::RowBatchReader input(*ports.main_input);
  bool terminated = false;
  while (!terminated && co_await input.next()) {
    for (const plan::Row& row : input.rows()) {
      // The run's termination ends the publishing between two rows.
      if (ctx.termination.is_cancelled()) {
        terminated = true;
        break;
      }
      // Counted after the termination check, so at the end of the loop received equals published
      // plus errors.
      ++received;
      const std::string topic = row_topic(row, settings);
      // The topic is copied into the call because the error log below still needs it.
      auto publishing = publish_mqtt_row(*resource, topic, mqtt_payload(row, settings.serialization), settings.qos,
                                         settings.retain);
      Result<void> done = co_await std::move(publishing);
      if (done) {
        ++published;
        continue;
      }
      ++errors;
      engine::panel_log(ctx, "error", fmt::format("MQTT: publish to '{}' failed — {}", topic, done.error()));
      // This return skips the summary row and the completion event; messages already published
      // stay with the broker.
      if (errors > kTolerated)
        co_return engine::fail_node_published(ctx, kKind, fmt::format("too many publish errors ({})", errors));
    }
  }

  engine::panel_log(ctx, "info", fmt::format("MQTT: {} messages published, {} errors", published, errors));
  // The summary names the configured topic, even if rows went to topics from their own field.
  if (ports.main_output) {
    engine::RowBatchWriter output(*ports.main_output);
    // A downstream that has gone does not matter: the messages are what this node delivers.
    output.push(build_mqtt_summary_row(published, errors, settings.topic));
    (void)co_await output.flush();
  }
  monitor::NodeStats stats;
  stats.rows_in = received;
  // Counts messages, not the summary row: 10 rows with 3 failures give 7 out and 3 rejected.
  stats.rows_out = published;
  stats.rows_rejected = errors;
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  // Published messages stay published: a re-run of the whole node would send them again.
  return {.kind = "sink_mqtt", .shape = engine::PortShape::main_in_out, .requires_input = true, .body = run_sink_mqtt,
          .retries_in_body = true};
}

}  // namespace velmora::nodes::sink_mqtt
