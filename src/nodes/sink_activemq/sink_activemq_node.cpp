/*
 * Publishes each input row as one STOMP message and reports the totals in a single summary row.
 * The whole input is taken into memory first; then the rows go out one at a time in input order,
 * each on a new connection that must bring the broker's receipt before the next row starts. Failed
 * messages are counted and not retried, and the node fails once there are more than the tolerated
 * number. A cancel stops before the next message and still leads to the summary.
 */
#include "nodes/sink_activemq/sink_activemq_node.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/wall_clock.h"
#include "connectors/cleartext_password.h"
#include "connectors/stomp_connection.h"
#include "engine/node_kit.h"
#include "plan/row_text.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_activemq {
namespace {

using connectors::StompConnection;
using engine::NodeClock;

constexpr std::string_view kKind = "sink_activemq";
// Compared with the total over the whole input, not with failures in a row: the fifth error is
// passed over and the sixth fails the node.
constexpr std::uint64_t kToleratedPublishErrors = 5;
// A message counts as published only once the broker's receipt for it has come within this.
constexpr auto kReceiptWait = std::chrono::seconds(5);

// Read once and applied to every message; only the body and the correlation id differ from row to
// row.
struct ProducerSettings {
  std::string protocol;
  std::string destination;
  std::string dest_type;
  std::string serialization;
  bool persistent = true;
  std::uint64_t priority = 4;
  std::uint64_t ttl_ms = 0;
  std::string correlation_field;
};

ProducerSettings read_producer_settings(const plan::NodeSpec& spec) {
  ProducerSettings s;
  s.protocol = plan::read_prop_text(spec, "protocol", "stomp");
  s.destination = plan::read_prop_text(spec, "destination", "pipeline.output");
  s.dest_type = plan::read_prop_text(spec, "destType", "queue");
  s.serialization = plan::read_prop_text(spec, "serialization", "json");
  // Only the text "false" turns persistence off; any other value keeps it on.
  s.persistent = plan::read_prop_text(spec, "persistent", "true") != "false";
  // Message priorities run from 0 to 9, so a setting of 12 is sent as 9.
  s.priority = std::min<std::uint64_t>(plan::read_prop_unsigned(spec, "priority", 4), 9);
  s.ttl_ms = plan::read_prop_unsigned(spec, "ttl", 0);
  s.correlation_field = plan::read_prop_text(spec, "correlationIdField", "");
  return s;
}

// "text" sends the first field alone, and a row without fields falls through to JSON. "bytes"
// sends the JSON text in base64, so {"a":1} becomes eyJhIjoxfQ==. Any other value sends plain
// JSON.
std::string message_body(const plan::Row& row, std::string_view serialization) {
  if (serialization == "text" && row.size() > 0) return plan::value_to_text(row.values[0]);
  std::string json_text = json::to_compact(plan::row_to_json_ordered(row));
  if (serialization == "bytes") return base64::encode(json_text);
  return json_text;
}

// Gives nothing when no field is set or the row lacks it, and the message then goes out without
// the header. The schema index is also the index into the row's values.
std::optional<std::string> correlation_id(const plan::Row& row, const std::string& field) {
  if (field.empty()) return std::nullopt;
  auto at = plan::find_field_index(*row.schema, field);
  if (!at) return std::nullopt;
  return plan::value_to_text(row.values[*at]);
}

struct OutgoingMessage {
  std::string destination;  // the STOMP destination
  std::string body;
  std::optional<std::string> correlation_id;
  bool persistent = true;
  std::uint64_t priority = 4;
  std::uint64_t ttl_ms = 0;
};

// The SEND frame, its header values escaped for the version the broker chose, asking for the
// receipt `receipt_id`.
Result<std::string> compose_send(const OutgoingMessage& m, const std::string& receipt_id, std::uint64_t now,
                                 connectors::StompVersion version) {
  // content-length counts bytes, not characters, and lets the receiver read a body that contains a
  // NUL, which would otherwise end the frame.
  std::vector<std::pair<std::string, std::string>> headers{
      {"destination", m.destination},
      {"content-length", std::to_string(m.body.size())},
      {"delivery-mode", m.persistent ? "persistent" : "non-persistent"},
      {"priority", std::to_string(m.priority)},
      {"receipt", receipt_id}};
  // The header holds a point in time, not a duration: with now = 1000 and a ttl of 500 it is 1500.
  // A ttl of 0 sends no header.
  if (m.ttl_ms > 0) headers.emplace_back("expires", std::to_string(now + m.ttl_ms));
  if (m.correlation_id) headers.emplace_back("correlation-id", *m.correlation_id);
  return connectors::compose_stomp_frame("SEND", headers, m.body, version);
}

// Frames after the SEND until the receipt that names it or an error. Only that receipt tells
// that the broker took the message: one naming another frame is passed over, and none within
// the wait is a failure.
asio::awaitable<Result<void>> await_receipt(StompConnection* connection, std::string receipt_id,
                                            NodeClock::time_point deadline) {
  const auto missing = [] {
    return make_error(fmt::format("STOMP: no receipt for the message within {} s", kReceiptWait.count()));
  };
  for (;;) {
    // Worked out afresh for each frame against the fixed deadline, so unrelated frames cannot
    // prolong the wait: after 2 s of them, 3 s of the 5 remain.
    const auto left = deadline - NodeClock::now();
    if (left <= NodeClock::duration::zero()) co_return missing();
    auto reading = runtime::with_time_limit(connection->read_frame(), left);
    std::optional<Result<connectors::StompFrame>> frame = co_await std::move(reading);
    // The outer optional is empty when the time ran out; the inner result holds an error when the
    // read itself failed.
    if (!frame) co_return missing();
    if (!*frame) co_return make_error(fmt::format("STOMP: receipt wait error: {}", frame->error()));
    const connectors::StompFrame& f = **frame;
    // An ERROR frame ends the wait at once, whichever frame it answers.
    if (f.command == "ERROR") co_return make_error(fmt::format("STOMP ERROR: {}", connectors::format_stomp_error(f)));
    if (f.command != "RECEIPT") continue;
    if (const std::string* id = f.header("receipt-id"); id != nullptr && *id == receipt_id) co_return Result<void>();
  }
}

// One message on a connection of its own: connect, SEND, receipt wait, DISCONNECT. A failure
// drops the connection at once.
asio::awaitable<Result<void>> publish_message(connectors::StompResource resource, OutgoingMessage message) {
  auto connecting = connectors::connect_stomp(std::move(resource), std::nullopt, connectors::StompSide::producer);
  Result<StompConnection> connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).take_error();
  StompConnection connection = std::move(*connected);
  const std::uint64_t now = wall_clock::unix_time_ms();
  // The id has to be unique only within its connection, which carries a single SEND, so two
  // messages in the same millisecond cannot be confused.
  std::string receipt_id = fmt::format("send-{}", now);
  Result<std::string> frame = compose_send(message, receipt_id, now, connection.version());
  if (!frame) co_return make_error(fmt::format("STOMP SEND refused: {}", frame.error()));
  auto sending = connection.write_frame(std::move(*frame));
  Result<void> sent = co_await std::move(sending);
  if (!sent) co_return make_error(fmt::format("STOMP SEND failed: {}", sent.error()));
  // The wait starts after the frame is written, so time spent on connecting and sending does not
  // shorten it.
  auto receipt = await_receipt(&connection, std::move(receipt_id), NodeClock::now() + kReceiptWait);
  Result<void> received = co_await std::move(receipt);
  if (!received) co_return received;
  // The explicit length of 13 (10 letters, 2 newlines, 1 NUL) keeps the closing NUL that a plain C
  // string would lose. The write's result is ignored because the receipt has already confirmed the
  // message.
  auto leaving = connection.write_frame(std::string("DISCONNECT\n\n\0", 13));
  (void)co_await std::move(leaving);
  co_return Result<void>();
}

// `destination` is the name from the settings, not the STOMP destination built from it.
plan::Row producer_summary_row(std::uint64_t published, std::uint64_t errors, const std::string& destination) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "_amq_published", plan::Value::integer(static_cast<std::int64_t>(published)));
  plan::put_row_field(row, "_amq_errors", plan::Value::integer(static_cast<std::int64_t>(errors)));
  plan::put_row_field(row, "destination", plan::Value::string(destination));
  plan::put_row_field(row, "completed_at", plan::Value::string(wall_clock::rfc3339_utc_now()));
  return row;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_sink_activemq(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("sink_activemq {}: {}", ctx.node_id(), spec.error()));
  const ProducerSettings s = read_producer_settings(*spec);
  // Read before the report so that the broker settings are not named as unused.
  const connectors::StompResource resource = connectors::read_stomp_resource(*spec);
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  // Refused before the input is read, so no row is consumed and no connection is opened.
  if (s.protocol != "stomp")
    co_return make_error(
        fmt::format("ActiveMQ Producer: protocol '{}' is not supported — use STOMP (port 61613)", s.protocol));
  // The broker connection has no TLS.
  if (!resource.password.empty()) connectors::warn_cleartext_password(ctx.source, "STOMP", resource.host);

  std::vector<plan::Row> rows;
  if (ports.main_input) {
    engine::RowBatchReader reader(*ports.main_input);
    while (co_await reader.next())
      for (plan::Row& row : reader.rows()) rows.push_back(std::move(row));
  }
  // Taken after the input has arrived, so the elapsed time covers publishing and not the wait for
  // upstream.
  const auto start = NodeClock::now();
  engine::panel_log(ctx, "info",
                    fmt::format("ActiveMQ Producer — {}:{} | {}: {} | {} rows", resource.host, resource.port, s.dest_type,
                                s.destination, rows.size()));
  monitor::NodeStats stats;
  // Without rows the node completes without contacting the broker, and the main output gets no
  // summary row.
  if (rows.empty()) {
    engine::panel_log(ctx, "warn", "ActiveMQ Producer: no row to publish");
    stats.elapsed_ms = engine::elapsed_ms_since(start);
    monitor::emit_node_completed(ctx.source, stats);
    co_return stats;
  }

  const std::string destination = connectors::build_stomp_destination(s.destination, s.dest_type);
  std::uint64_t published = 0, errors = 0;
  for (const plan::Row& row : rows) {
    if (ctx.termination.is_cancelled()) break;
    // The values follow the declaration order of OutgoingMessage; a field added or moved there
    // must be matched here.
    OutgoingMessage message{destination, message_body(row, s.serialization), correlation_id(row, s.correlation_field),
                            s.persistent, s.priority, s.ttl_ms};
    auto publishing = publish_message(resource, std::move(message));
    Result<void> done = co_await std::move(publishing);
    if (done) {
      ++published;
      continue;
    }
    ++errors;
    engine::panel_log(ctx, "error", fmt::format("ActiveMQ Producer: publish failed — {}", done.error()));
    // Ends the node without a summary row, although earlier rows may already have been published.
    if (errors > kToleratedPublishErrors)
      co_return engine::fail_node_published(ctx, kKind, fmt::format("too many publish errors ({})", errors));
  }
  engine::panel_log(ctx, "ok", fmt::format("ActiveMQ Producer: {} messages published ({} errors)", published, errors));

  // Counts the rows received, not those tried: 10 rows cancelled after 3 messages and 1 error give
  // rows_in 10 and rows_rejected 1.
  stats.rows_in = rows.size();
  stats.rows_rejected = errors;
  if (ports.main_output) {
    engine::RowBatchWriter output(*ports.main_output);
    // A downstream that has gone does not matter: the messages are what this node delivers.
    output.push(producer_summary_row(published, errors, s.destination));
    (void)co_await output.flush();
    stats.rows_out = 1;
  }
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "sink_activemq", .shape = engine::PortShape::main_in_out, .body = run_sink_activemq};
}

}  // namespace velmora::nodes::sink_activemq
