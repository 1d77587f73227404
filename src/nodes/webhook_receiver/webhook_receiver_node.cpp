/*
 * Turns the calls queued for one webhook path into rows, at most one per poll. The server side
 * fills the queue and this body empties it, and the registry finds that queue by server name and
 * node id. Order matters: the server is started, then the path is subscribed, and only then is the
 * guard built, so an earlier failure has no subscription to undo. Termination, the end of the
 * listening time and a closed output all lead to a normal completion with stats.
 */
#include "nodes/webhook_receiver/webhook_receiver_node.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/text.h"
#include "base/wall_clock.h"
#include "connectors/webhook_server_registry.h"
#include "engine/node_kit.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::webhook_receiver {
namespace {

// Yields one entry per line, trimmed and without blanks: "a\n\n b" gives "a" and "b". The entries
// are copied, so the result does not depend on the text passed in.
std::vector<std::string> whitelist_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view entry = text::trim(text.substr(0, eol));
    if (!entry.empty()) out.emplace_back(entry);
    // The last line has no newline. Going on would compute npos + 1, which wraps to 0, so nothing
    // would be removed and the loop would never end.
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// A setting read from the props, else from the node's resource.
std::string prop_or_resource(const plan::NodeSpec& spec, std::string_view key, std::string_view fallback) {
  // An empty prop counts as not set, so it cannot blank out a value that the resource provides.
  std::string value = plan::read_prop_text(spec, key, "");
  return value.empty() ? plan::read_resource_text(spec, key, fallback) : value;
}

// Removes the node's subscription however the body ends, also when the engine stops it while
// it waits: a stale subscription would keep taking the path's calls into a queue nobody reads.
class SubscriptionGuard {
 public:
  SubscriptionGuard(std::string server, std::string node_id) : server_(std::move(server)), node_id_(std::move(node_id)) {}
  // Copying is ruled out because the copy's destructor would end a subscription that the original
  // still stands for.
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;
  ~SubscriptionGuard() { connectors::unsubscribe_webhook_node(server_, node_id_); }

 private:
  std::string server_;
  std::string node_id_;
};

// What a caller sent to prove who it is stays in the row, for the flow to check or pass on, but
// is masked wherever the run writes text: the panel, the events and the journal.
void register_caller_credentials(const connectors::WebhookEvent& event, const std::string& signature_header) {
  // The lookup uses the exact lower-case text, so the caller must pass the signature header's name
  // already in lower case.
  for (std::string_view name : {std::string_view("authorization"), std::string_view("proxy-authorization"),
                                 std::string_view("cookie"), std::string_view(signature_header)}) {
    auto it = event.headers.find(std::string(name));
    if (it == event.headers.end()) continue;
    const std::string_view value = it->second;
    secrets::register_secret(value);
    // The credentials after the scheme ("Bearer", "Basic") are masked also where they appear alone.
    const std::size_t blank = value.find(' ');
    // The suffix test covers both authorization headers: "Bearer abc" registers the whole value
    // and also "abc". A cookie is registered only as a whole.
    if (name.ends_with("authorization") && blank != std::string_view::npos)
      secrets::register_secret(text::trim(value.substr(blank + 1)));
  }
}

// The race is judged by which side finished, so the values returned here and by
// receiver_poll_passed are not read.
asio::awaitable<bool> receiver_terminated(engine::TerminationToken termination) {
  co_await termination.cancelled();
  co_return true;
}

asio::awaitable<bool> receiver_poll_passed(std::chrono::milliseconds interval) {
  co_await runtime::sleep_for(interval);
  co_return false;
}

}  // namespace

WebhookReceiverSettings read_webhook_receiver_settings(const plan::NodeSpec& spec, const std::string& node_id) {
  WebhookReceiverSettings s;
  const bool has_resource = spec.resource().is_object();
  std::uint64_t port = 9110;
  // With a resource, the port and the whitelist come from the resource alone and a port prop is
  // not consulted. Without one, the port comes from the props and the whitelist stays empty.
  if (has_resource) {
    auto it = spec.resource().find("port");
    // A port that cannot be read as an unsigned number falls back to 9110, just as a missing one
    // does.
    if (it != spec.resource().end()) port = plan::json_as_unsigned(*it).value_or(9110);
    s.ip_whitelist = whitelist_lines(plan::read_resource_text(spec, "ipWhitelist", ""));
  } else {
    port = plan::read_prop_unsigned(spec, "port", 9110);
  }
  s.port = static_cast<std::uint16_t>(port & 0xFFFF);
  s.bind_address = prop_or_resource(spec, "bindAddress", "0.0.0.0");
  s.path = plan::read_prop_text(spec, "path", "/webhook");
  // "hook" becomes "/hook", so the subscribed path and the logged address have a slash between
  // host and path.
  if (!s.path.starts_with('/')) s.path.insert(0, "/");
  s.hmac_secret = prop_or_resource(spec, "hmacSecret", "");
  s.sig_header = prop_or_resource(spec, "sigHeader", "X-Hub-Signature-256");
  s.sig_algo = prop_or_resource(spec, "sigAlgo", "sha256");
  s.dedup_ttl_sec = plan::read_prop_unsigned(spec, "dedupTtlSec", 3600);
  // A setting of 0 is raised to 1, since a queue without room could never hand over a call.
  s.max_buffer = std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "maxBuffer", 1000), 1);
  s.overflow = plan::read_prop_text(spec, "overflow", "drop_oldest");
  // The floor of 20 ms keeps a setting of 0 from turning the poll loop into a busy loop.
  s.poll_interval_ms = std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "pollIntervalMs", 200), 20);
  s.listen_sec = plan::read_prop_unsigned(spec, "listenSec", 0);
  s.debounce_ms = plan::read_prop_unsigned(spec, "debounceMs", 0);
  // Nodes with the same resource id name the same server and can share it; a node without one uses
  // its own id.
  s.server_name = has_resource && !spec.resource_id().empty() ? spec.resource_id() : node_id;
  return s;
}

plan::Row webhook_event_row(const connectors::WebhookEvent& event) {
  plan::Row row = plan::new_empty_row();
  plan::set_row_field(row, "event_id", plan::Value::string(event.event_id));
  plan::set_row_field(row, "event_type", plan::Value::string(event.event_type));
  plan::set_row_field(row, "source_ip", plan::Value::string(event.source_ip));
  plan::set_row_field(row, "webhook_path", plan::Value::string(event.path));
  plan::set_row_field(row, "payload", plan::Value::json(event.payload));
  json::Json headers = json::Json::object();
  for (const auto& [name, value] : event.headers) headers[name] = value;
  plan::set_row_field(row, "headers", plan::Value::json(std::move(headers)));
  plan::set_row_field(row, "received_at", plan::Value::string(event.received_at));
  // Null means the event carries no verdict on the signature, which is different from false, a
  // verdict that it did not match.
  plan::set_row_field(row, "signature_valid",
                      event.signature_valid ? plan::Value::boolean(*event.signature_valid) : plan::Value::null());
  // For the payload {"id":7} the row also gets a field id. An array or a plain value appears only
  // in the payload field.
  if (event.payload.is_object()) {
    for (const auto& [name, value] : event.payload.items()) plan::set_row_field(row, name, plan::Value::json(value));
  }
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_webhook_receiver(engine::NodeContext ctx, engine::NodePorts ports) {
  // Awaited before anything else, so a failing input ends the run before a server is started or a
  // path subscribed.
  auto waiting = engine::read_parameter_row(std::string(ctx.node_id()), "webhook_receiver", std::move(ports.main_input));
  auto parameter = co_await std::move(waiting);
  if (!parameter) co_return make_error(parameter.error());
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("webhook_receiver {}: {}", ctx.node_id(), spec.error()));
  const WebhookReceiverSettings s = read_webhook_receiver_settings(*spec, ctx.node_id());
  plan::report_unused_props(*spec, "webhook_receiver", ctx.node_id());
  monitor::NodeStats stats;
  // Without an output nobody could take the rows, so no port is opened.
  if (!ports.main_output) co_return stats;

  const auto start = engine::NodeClock::now();
  engine::panel_log(ctx, "info", fmt::format("Webhook Receiver — server {} | path {} | porta {}", s.server_name, s.path, s.port));
  auto started = connectors::start_webhook_server(s.server_name, s.bind_address, s.port, s.ip_whitelist);
  if (!started) co_return engine::fail_node_published(ctx, "webhook_receiver", fmt::format("starting server — {}", started.error()));

  connectors::WebhookSubscription subscription;
  subscription.node_id = ctx.node_id();
  subscription.hmac_secret = s.hmac_secret;
  // Lower-cased here and again where credentials are registered, so both places look for the same
  // header name.
  subscription.signature_header = text::ascii_lower(s.sig_header);
  subscription.signature_algorithm = s.sig_algo;
  subscription.overflow_policy = s.overflow;
  subscription.dedup_ttl_sec = s.dedup_ttl_sec;
  subscription.max_buffer = s.max_buffer;
  auto subscribed = connectors::subscribe_webhook_path(s.server_name, s.path, std::move(subscription));
  if (!subscribed) co_return engine::fail_node_published(ctx, "webhook_receiver", fmt::format("subscribe — {}", subscribed.error()));
  // From here on each way out removes the subscription, including destruction of the suspended
  // coroutine.
  SubscriptionGuard guard(s.server_name, ctx.node_id());
  // Listening on every interface, a path with neither a secret nor a whitelist takes anyone's calls.
  if (s.hmac_secret.empty() && connectors::webhook_whitelist_admits_all(s.ip_whitelist))
    engine::panel_log(ctx, "warn", fmt::format("Webhook Receiver [{}]: no hmacSecret and no ipWhitelist — calls are "
                                               "accepted unsigned from any host",
                                               s.path));
  // The server may have been started by another node, on its own address.
  const std::optional<asio::ip::tcp::endpoint> bound = connectors::webhook_server_endpoint(s.server_name);
  const std::string address = bound ? connectors::endpoint_text(*bound) : fmt::format("{}:{}", s.bind_address, s.port);
  engine::panel_log(ctx, "info", fmt::format("Webhook Receiver: listening on http://{}{}", address, s.path));

  engine::RowBatchWriter output(*ports.main_output, 1);
  const auto interval = std::chrono::milliseconds(s.poll_interval_ms);
  // Zero lies so far before the current Unix time that the first event passes any ordinary
  // debounce.
  std::uint64_t last_emitted_ms = 0;
  // A turn waits first and then takes at most one event. With an interval of 200 ms that is at
  // most five events a second, and a burst waits in the queue meanwhile.
  for (;;) {
    auto terminated = receiver_terminated(ctx.termination);
    auto polled = receiver_poll_passed(interval);
    auto first = co_await runtime::race(std::move(terminated), std::move(polled));
    // Termination went into the race first, so index 0 means stop; events still queued are not
    // turned into rows.
    if (first.index() == 0) break;
    if (auto taken = connectors::take_webhook_event(s.server_name, ctx.node_id())) {
      bool emit = true;
      if (s.debounce_ms > 0) {
        const std::uint64_t now_ms = wall_clock::unix_time_ms();
        // An event within the debounce time is taken from the queue and dropped. With 500 ms and
        // events at t, t+300 and t+600, the second is dropped and the third passes, because a
        // dropped event does not move last_emitted_ms.
        if (now_ms - last_emitted_ms < s.debounce_ms) {
          emit = false;
        } else {
          last_emitted_ms = now_ms;
        }
      }
      if (emit) {
        // Must come before the log line and the push below, so the values are masked before any
        // text about this event is written.
        register_caller_credentials(taken->first, text::ascii_lower(s.sig_header));
        engine::panel_log(ctx, "info", fmt::format("Webhook Receiver [{}]: evento {} | buffer {}", s.path,
                                                   taken->first.event_id, taken->second));
        if (!output.push(webhook_event_row(taken->first))) break;
        const bool sent = co_await output.flush();
        if (!sent) break;
        // Only a row whose flush succeeded is counted, so a row lost to a closed output is left
        // out.
        ++stats.rows_out;
      }
    }
    // Zero means no limit. The time is checked once per turn, so listening can run over by about
    // one interval plus the time a send takes.
    if (s.listen_sec > 0 && engine::elapsed_ms_since(start) >= s.listen_sec * 1000) break;
  }
  // Done before the closing log and the completed event, so the path takes no further calls for
  // this node while they are written. The guard makes the same call again when the body ends.
  connectors::unsubscribe_webhook_node(s.server_name, ctx.node_id());
  engine::panel_log(ctx, "ok", fmt::format("Webhook Receiver: terminato — {} eventi", stats.rows_out));
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "webhook_receiver", .shape = engine::PortShape::main_in_out, .requires_input = false,
          .body = run_webhook_receiver};
}

}  // namespace velmora::nodes::webhook_receiver
