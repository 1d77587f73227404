/*
 * Keeps an HTTP listener up whose response headers come from a JSON template filled with
 * variables. The listener reads snapshots of a header map held by the node's registry entry, while
 * the body stores new headers under the same node id, so registration comes before the first
 * store. In monitor mode the headers are set once from the lane variables; otherwise each input
 * row sets them and is passed on unchanged. Both ways end in the same wait for the deadline or
 * termination, after which the registration is released.
 */
#include "nodes/webhook_responder/webhook_responder_node.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "connectors/webhook_responder.h"
#include "engine/node_kit.h"
#include "engine/responder_registry.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::webhook_responder {
namespace {

constexpr std::string_view kDefaultTemplate = R"({"X-Data-Ready":"true","X-Status":"ok"})";

// Plain ASCII ranges make the answer independent of the locale and of whether char is signed. A
// digit may come first, so "$1" is a reference as well.
bool is_reference_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// With n set to 5, "$n rows" becomes "5 rows"; an unknown name is replaced by nothing. Inserted
// values are not scanned again, so a "$" inside a value stays as it is.
std::string expand_references(std::string_view raw, const std::map<std::string, std::string>& variables) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    // A "$" at the end or before any other character is literal text, as in "a$" or "$ 5". The
    // length test must stand before the access to raw[i + 1].
    if (raw[i] != '$' || i + 1 >= raw.size() || !is_reference_char(raw[i + 1])) {
      out.push_back(raw[i++]);
      continue;
    }
    // The name is the longest run of reference characters: "$row_id" looks up row_id and never
    // row, while "$a-b" looks up a and keeps "-b".
    std::size_t end = i + 1;
    while (end < raw.size() && is_reference_char(raw[end])) ++end;
    auto it = variables.find(std::string(raw.substr(i + 1, end - i - 1)));
    if (it != variables.end()) out += it->second;
    i = end;
  }
  return out;
}

struct ResponderSettings {
  std::string mode;
  std::string bind_address;
  std::uint16_t port = 9111;
  std::string path;
  std::vector<std::string> methods;
  std::uint64_t listen_sec = 0;
  std::string header_template;
  bool expose_body = true;
};

ResponderSettings read_responder_settings(const plan::NodeSpec& spec) {
  ResponderSettings s;
  // Only the text "monitor" is treated specially later; any other mode takes the path that reads
  // input rows.
  s.mode = plan::read_prop_text(spec, "mode", "flow");
  s.bind_address = plan::read_prop_text(spec, "bindAddress", "0.0.0.0");
  s.port = static_cast<std::uint16_t>(plan::read_prop_unsigned(spec, "port", 9111) & 0xFFFF);
  s.path = plan::read_prop_text(spec, "path", "/status");
  if (!s.path.starts_with('/')) s.path.insert(0, "/");
  s.methods = parse_responder_methods(plan::read_prop_text(spec, "methods", "HEAD,GET"));
  s.listen_sec = plan::read_prop_unsigned(spec, "listenSec", 0);
  s.header_template = plan::read_prop_text(spec, "headerTemplate", kDefaultTemplate);
  // Only the exact text "false" turns this off; "no" or "0" leaves it on.
  s.expose_body = plan::read_prop_text(spec, "exposeBody", "true") != "false";
  return s;
}

// Enters the node's listener in the process-wide responder registry (replacing, and so
// stopping, one registered under the same node id) and starts it. The address bound, or the
// configured one when the bind failed: the node then runs its course and nobody is answered.
Result<asio::ip::tcp::endpoint> register_responder(const std::string& node_id, const ResponderSettings& s) {
  // Parsed before the registry is touched, so an invalid address leaves a listener already
  // registered under this node id running.
  auto address = connectors::parse_bind_address(s.bind_address, s.port);
  if (!address) return make_error(fmt::format("Invalid listen address: {}", address.error()));
  auto [stop_sender, stop_receiver] = runtime::make_oneshot<runtime::Unit>();
  engine::ResponderEntry entry;
  // The registry entry keeps the sending half and the listener gets the receiving half, which ties
  // the listener's life to the entry.
  entry.stop = std::make_shared<runtime::OneshotSender<runtime::Unit>>(std::move(stop_sender));
  // Copied before the entry is moved away. The listener's callback shares ownership, so the map
  // stays alive for it even after the entry is removed.
  std::shared_ptr<engine::SharedHeaderMap> headers = entry.headers;
  // Done before the new listener starts, because the one being replaced may hold the same port.
  engine::responder_registry().insert(node_id, std::move(entry));
  connectors::ResponderEndpoint endpoint{s.path, s.methods, s.expose_body};
  // The callback takes a fresh snapshot each time it is called, so changed headers take effect
  // without a restart.
  return connectors::start_responder_listener(*address, std::move(endpoint), [headers] { return headers->snapshot(); },
                                              std::move(stop_receiver))
      .value_or(*address);
}

// Takes the listener down however the body ends, also when the engine stops it while it
// waits: the port would otherwise stay bound for the rest of the process.
class RegistrationGuard {
 public:
  explicit RegistrationGuard(std::string node_id) : node_id_(std::move(node_id)) {}
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;
  ~RegistrationGuard() { release(); }
  void release() {
    // The exchange leaves the id empty, which marks the guard as released. The destructor then
    // does nothing after an explicit release and cannot remove an entry registered later under the
    // same id.
    if (!node_id_.empty()) engine::responder_registry().remove(std::exchange(node_id_, std::string()));
  }

 private:
  std::string node_id_;
};

// Returns at the deadline or on termination, whichever comes first, without telling which. With no
// deadline only termination ends the wait.
asio::awaitable<void> responder_window_end(engine::TerminationToken termination,
                                           std::optional<engine::NodeClock::time_point> deadline) {
  if (!deadline) {
    co_await termination.cancelled();
    co_return;
  }
  auto terminated = termination.cancelled();
  auto timed_out = runtime::sleep_until(*deadline);
  (void)co_await runtime::race(std::move(terminated), std::move(timed_out));
}

std::map<std::string, std::string> row_variables(const plan::Row& row) {
  std::map<std::string, std::string> vars;
  const auto& names = row.names();
  // Bounded by both lengths, so a row with three names and two values gives two variables and no
  // read past the end.
  for (std::size_t i = 0; i < names.size() && i < row.values.size(); ++i) vars[names[i]] = plan::value_to_text(row.values[i]);
  return vars;
}

}  // namespace

std::map<std::string, std::string> build_responder_headers(std::string_view header_template,
                                                           const std::map<std::string, std::string>& variables) {
  std::map<std::string, std::string> headers;
  auto parsed = json::parse(header_template);
  // A template that is not a JSON object gives an empty header map and not an error, so the node
  // goes on running.
  if (!parsed || !parsed->is_object()) return headers;
  for (const auto& [name, value] : parsed->items()) {
    // Strings are used without their JSON quotes, other values as compact JSON text: true becomes
    // "true". References are expanded in both forms.
    const std::string raw = value.is_string() ? value.get<std::string>() : json::to_compact(value);
    headers[name] = expand_references(raw, variables);
  }
  return headers;
}

// " head, ,get" gives HEAD and GET. Text without a method gives an empty list; no default is added
// here.
std::vector<std::string> parse_responder_methods(std::string_view text) {
  std::vector<std::string> methods;
  for (const std::string& piece : text::split_comma_list(text)) {
    std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty()) methods.push_back(text::to_upper(trimmed));
  }
  return methods;
}

asio::awaitable<Result<monitor::NodeStats>> run_webhook_responder(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("webhook_responder {}: {}", ctx.node_id(), spec.error()));
  const ResponderSettings s = read_responder_settings(*spec);
  plan::report_unused_props(*spec, "webhook_responder", ctx.node_id());
  const auto start = engine::NodeClock::now();
  std::optional<engine::NodeClock::time_point> deadline;
  // Counted from before the listener starts. With a setting of 0 the deadline stays unset and only
  // termination ends the node.
  if (s.listen_sec > 0) deadline = start + std::chrono::seconds(s.listen_sec);

  engine::panel_log(ctx, "info", fmt::format("Webhook Responder [{}] — porta {}{}", s.mode, s.port, s.path));
  auto registered = register_responder(ctx.node_id(), s);
  // Only an unusable address fails here, since a failed bind comes back as the configured address.
  if (!registered) co_return engine::fail_node_published(ctx, "webhook_responder", fmt::format("starting — {}", registered.error()));
  RegistrationGuard guard(ctx.node_id());
  engine::panel_log(ctx, "info",
                    fmt::format("Webhook Responder: active on port {}{} — try: http://{}{}", registered->port(), s.path,
                                connectors::endpoint_text(*registered), s.path));

  monitor::NodeStats stats;
  // This mode does not read the input, so both row counts stay at zero.
  if (s.mode == "monitor") {
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : ctx.variables) vars[std::string(name)] = plan::value_to_text(value);
    engine::store_named_text_map(ctx.node_id(), build_responder_headers(s.header_template, vars));
    engine::panel_log(ctx, "info", "Webhook Responder [monitor]: headers set from lane variables");
  } else if (ports.main_input) {
    // The output is optional: without one, each row still updates the headers.
    std::optional<engine::RowBatchWriter> output;
    if (ports.main_output) output.emplace(*ports.main_output);
    engine::RowBatchReader input(*ports.main_input);
    bool reading = true;
    while (reading && !(deadline && engine::NodeClock::now() >= *deadline)) {
      // Rows from the previous batch are sent before the next wait, so they are not held back
      // while the input is silent.
      if (output && output->held() > 0) {
        const bool sent = co_await output->flush();
        if (!sent) break;
      }
      // The listening time bounds the wait for rows too: an input that stays silent must not
      // keep the endpoint up past it.
      auto next = input.next();
      auto ended = responder_window_end(ctx.termination, deadline);
      auto first = co_await runtime::race(std::move(next), std::move(ended));
      // Index 1 means the listening time ended or the run was terminated; index 0 with false means
      // the input is finished. The reader's rows are used only after a true result.
      if (first.index() == 1 || !std::get<0>(first)) break;
      for (plan::Row& row : input.rows()) {
        ++stats.rows_in;
        // The headers are built before the push moves the row away. Within a batch each row
        // overwrites the one before, so the last row's values remain.
        engine::store_named_text_map(ctx.node_id(), build_responder_headers(s.header_template, row_variables(row)));
        if (output && !output->push(std::move(row))) {
          // The break leaves only the inner loop; the flag is what stops the outer one from
          // reading another batch.
          reading = false;
          break;
        }
        ++stats.rows_out;
      }
    }
    // Covers rows pushed in the last turn when the deadline passed before the next flush. The
    // result changes nothing, since no more rows follow.
    if (output && output->held() > 0) {
      const bool sent = co_await output->flush();
      (void)sent;
    }
    ports.main_input.reset();
  }
  // The end of the input does not end the node: the listener keeps answering with the last headers
  // until the window closes. If the deadline has already passed, this wait is over at once.
  co_await responder_window_end(ctx.termination, deadline);

  // Released explicitly so that the registration is gone before the node reports that it has
  // finished.
  guard.release();
  engine::panel_log(ctx, "ok", fmt::format("Webhook Responder [{}]: finished — {} rows", s.mode, stats.rows_out));
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  // Input is optional: monitor mode needs none, and in the other modes a node without one simply
  // waits for the end of its window.
  return {.kind = "webhook_responder", .shape = engine::PortShape::main_in_out, .requires_input = false,
          .body = run_webhook_responder};
}

}  // namespace velmora::nodes::webhook_responder
