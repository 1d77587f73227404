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
// The wait for the broker's receipt of DISCONNECT, which confirms the acknowledgements before it.
constexpr auto kDisconnectReceiptWait = std::chrono::seconds(10);

struct ConsumerSettings {
  std::string destination;
  std::string dest_type;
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
  // Read, but every subscription acknowledges by the client: automatic acknowledgement drops a
  // message at the broker the moment it is sent, before the node has handed it on.
  (void)plan::read_prop_text(spec, "ackMode", "auto");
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

// The window's end (when there is one) or the run's termination, whichever comes first.
asio::awaitable<void> until_receiving_stops(std::optional<NodeClock::time_point> deadline,
                                            engine::TerminationToken termination) {
  if (!deadline) {
    co_await termination.cancelled();
    co_return;
  }
  auto timer = runtime::sleep_until(*deadline);
  auto terminated = termination.cancelled();
  auto racing = runtime::race(std::move(timer), std::move(terminated));
  (void)co_await std::move(racing);
}

// The next frame, or none once receiving is to stop.
asio::awaitable<std::optional<Result<connectors::StompFrame>>> next_consumer_frame(
    StompConnection* connection, std::optional<NodeClock::time_point> deadline, engine::TerminationToken termination) {
  auto reading = connection->read_frame();
  auto stopping = until_receiving_stops(deadline, std::move(termination));
  auto racing = runtime::race(std::move(reading), std::move(stopping));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// DISCONNECT, then the frames up to its receipt: the broker answers it only after every ACK
// written before it, so those are known to be taken. Closing at once instead, with messages
// still unread on the socket, resets the connection and the broker drops the ACKs it had not
// yet handled, sending those messages again. Messages read here were never handed on or
// acknowledged: they stay with the broker.
asio::awaitable<void> disconnect_after_receipt(StompConnection* connection) {
  constexpr std::string_view kReceiptId = "rec-1";
  auto leaving = connection->write_frame(std::string("DISCONNECT\nreceipt:rec-1\n\n\0", 27));
  Result<void> left = co_await std::move(leaving);
  if (!left) co_return;
  const auto deadline = NodeClock::now() + kDisconnectReceiptWait;
  for (;;) {
    const auto remaining = deadline - NodeClock::now();
    if (remaining <= NodeClock::duration::zero()) break;
    auto reading = runtime::with_time_limit(connection->read_frame(), remaining);
    std::optional<Result<connectors::StompFrame>> frame = co_await std::move(reading);
    if (!frame || !*frame) break;
    const std::string* id = (*frame)->header("receipt-id");
    if ((*frame)->command == "RECEIPT" && id != nullptr && *id == kReceiptId) co_return;
  }
  diag::stderr_line("[stomp] no receipt for DISCONNECT: the last acknowledgements may not have been taken, "
                    "so their messages may come again");
}

// Connects, subscribes with client acknowledgement and turns each message into a row on the
// output, acknowledging it only once the output has taken the row: whatever is not handed on
// (a failure, the run's termination, a closed output) stays with the broker and comes again.
// Receiving stops when the window ends, the count is reached, the run is terminated or the
// connection fails (after at least one message, that ends the phase without a failure). The
// count of messages handed on, or the failure.
asio::awaitable<Result<std::uint64_t>> consume_messages(connectors::StompResource resource, ConsumerSettings s,
                                                        engine::RowBatchWriter* output,
                                                        engine::TerminationToken termination) {
  auto connecting = connectors::connect_stomp(std::move(resource), s.client_id, connectors::StompSide::consumer);
  Result<StompConnection> connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).take_error();
  StompConnection connection = std::move(*connected);

  const std::string subscribed = connectors::build_stomp_destination(s.destination, s.dest_type);
  std::vector<std::pair<std::string, std::string>> headers{
      {"id", "sub-0"}, {"destination", subscribed}, {"ack", "client"}};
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

  std::uint64_t handed_on = 0;
  for (;;) {
    if (s.max_messages > 0 && handed_on >= s.max_messages) break;
    if (deadline && NodeClock::now() >= *deadline) break;
    auto next = next_consumer_frame(&connection, deadline, termination);
    std::optional<Result<connectors::StompFrame>> frame = co_await std::move(next);
    if (!frame) break;
    if (!*frame) {
      if (handed_on == 0) co_return make_error(fmt::format("STOMP: read error: {}", frame->error()));
      diag::stderr_line(secrets::mask_secrets(fmt::format("[stomp] {} — {} messages kept", frame->error(), handed_on)));
      co_return handed_on;
    }
    if ((*frame)->command == "ERROR")
      co_return make_error(fmt::format("STOMP ERROR: {}", connectors::format_stomp_error(**frame)));
    if ((*frame)->command != "MESSAGE") continue;
    StompMessage message = connectors::parse_stomp_message_frame(**frame, subscribed);
    auto ack = ack_headers(message, connection.version());
    // Held back by a full output, the read waits too, and so does the broker.
    if (!output->push(message_row(std::move(message), s.json_payload))) break;
    auto handing = output->flush();
    if (!co_await std::move(handing)) break;
    ++handed_on;
    if (ack) {
      // A failed acknowledgement leaves the message with the broker, which sends it again.
      if (Result<std::string> bytes = connectors::compose_stomp_frame("ACK", *ack, "", connection.version())) {
        auto acking = connection.write_frame(std::move(*bytes));
        (void)co_await std::move(acking);
      }
    }
  }
  auto leaving = disconnect_after_receipt(&connection);
  co_await std::move(leaving);
  co_return handed_on;
}

Error consumer_failure(const engine::NodeContext& ctx, std::string text) {
  monitor::emit_node_failed(ctx.source, text);
  return make_error(std::move(text));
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
  engine::RowBatchWriter output(*ports.main_output, 1);
  auto consuming = consume_messages(std::move(resource), std::move(s), &output, ctx.termination);
  Result<std::uint64_t> consumed = co_await std::move(consuming);
  if (!consumed) co_return consumer_failure(ctx, fmt::format("ActiveMQ Consumer: {}", consumed.error()));
  engine::panel_log(ctx, "info", fmt::format("ActiveMQ Consumer: received {} messages", *consumed));
  stats.rows_out = output.delivered();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "source_activemq", .shape = engine::PortShape::main_in_out, .body = run_source_activemq};
}

}  // namespace velmora::nodes::source_activemq
