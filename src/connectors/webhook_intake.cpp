/*
 * Turns a webhook call into an event on the queue of the subscription registered for its path, and
 * chooses the answer. handle_webhook_request looks up the path and builds the event under the
 * server's mutex, releases it to judge the signature, then locks again and looks up the path
 * afresh before it touches the queue. A call is refused for its signature before it can affect the
 * repeat record or the queue. Repeats, unknown paths and calls dropped by policy get the same
 * answer as accepted ones, so the sender does not learn the difference.
 */
#include "connectors/webhook_intake.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/wall_clock.h"

namespace velmora::connectors {
namespace {

ServedResponse json_answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  ServedResponse res;
  res.status = status;
  res.headers = std::move(headers);
  res.body = std::move(body);
  return res;
}

ServedResponse received_answer() {
  return json_answer(200, {{"Content-Type", "application/json"}, {"X-Webhook-Received", "true"}}, R"({"status":"received"})");
}

ServedResponse invalid_signature_answer() {
  return json_answer(401, {{"Content-Type", "application/json"}}, R"({"status":"invalid_signature"})");
}

ServedResponse queue_full_answer() {
  return json_answer(503, {{"Content-Type", "application/json"}, {"Retry-After", "5"}}, R"({"status":"queue_full"})");
}

// Bytes outside printable ASCII, blank and tab fail the test. The unsigned type makes bytes from
// 0x80 up compare as large values.
bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  return true;
}

// The order of the names decides, not that of the headers. The pointer leads into the map, so it
// must not outlive it.
const std::string* first_header(const std::map<std::string, std::string>& headers,
                                std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = headers.find(std::string(name));
    if (it != headers.end()) return &it->second;
  }
  return nullptr;
}

// Of repeated headers the last one that passes the text test is kept, since each assignment
// replaces the one before.
std::map<std::string, std::string> event_headers(const ServedRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : request.headers)
    if (is_visible_header_text(value)) out[name] = value;
  return out;
}

// A body that is not JSON is kept as a JSON string, so such a call is still queued.
json::Json payload_of(const std::string& body) {
  auto parsed = json::parse(body);
  if (parsed) return std::move(*parsed);
  return json::Json(text::lossy_utf8(body));
}

// When several of these headers are present, the first in this list wins.
const std::string* delivery_header(const ServedRequest& request) {
  for (std::string_view name : {"x-webhook-delivery", "x-delivery-id", "x-github-delivery", "x-shopify-webhook-id"}) {
    if (const std::string* v = request.header(name)) return v;
  }
  return nullptr;
}

// The "t=" piece of a Stripe-style signature header: the time the call was signed.
std::optional<std::string> signature_timestamp(const ServedRequest& request) {
  const std::string* stripe = request.header("x-stripe-signature");
  if (stripe == nullptr) return std::nullopt;
  // The result keeps its prefix: "v1=ab,t=17" skips the first piece and returns "t=17". Blanks
  // after a comma are not trimmed, so a piece must start with "t=" directly.
  std::string_view rest = *stripe;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (piece.starts_with("t=")) return std::string(piece);
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

WebhookEvent make_event(const ServedRequest& request, const WebhookSubscription& sub) {
  WebhookEvent event;
  event.headers = event_headers(request);
  // Without a secret signature_valid stays none, which the caller tells apart from false.
  if (!sub.hmac_secret.empty()) {
    const std::string* sig = request.header(sub.signature_header);
    // A missing header is passed as empty text. That cannot have the length of an HMAC, so the
    // result is false and not none.
    event.signature_valid = verify_webhook_signature(sig ? *sig : std::string(), request.body, sub.hmac_secret,
                                                     sub.signature_algorithm);
  }
  event.event_id = webhook_delivery_id(request);
  // Read from event.headers, which must be filled by now; a type with unprintable bytes therefore
  // counts as absent.
  const std::string* type = first_header(event.headers, {"x-webhook-event", "x-github-event", "x-shopify-topic"});
  event.event_type = type ? *type : std::string();
  event.source_ip = request.peer_ip;
  event.path = request.path;
  event.received_at = wall_clock::rfc3339_utc_now();
  event.payload = payload_of(request.body);
  return event;
}

}  // namespace

bool verify_webhook_signature(std::string_view header_value, std::string_view body, std::string_view secret,
                              std::string_view algorithm) {
  // "sha256=ab12" is reduced to "ab12". The prefix itself is not compared with the algorithm,
  // which comes from the subscription alone.
  const std::size_t eq = header_value.find('=');
  const std::string_view digits = eq == std::string_view::npos ? header_value : header_value.substr(eq + 1);
  const std::optional<std::string> given = hex::decode(digits);
  if (!given) return false;
  const std::optional<std::string> expected = digest::hmac_bytes(algorithm, secret, body);
  // The sizes must agree before the comparison, which reads that many bytes from both sides. An
  // algorithm for which no HMAC is returned fails here as well.
  if (!expected || given->size() != expected->size()) return false;
  return CRYPTO_memcmp(given->data(), expected->data(), expected->size()) == 0;
}

// Of a signed call without a delivery header only the "t=" piece is returned, so calls signed in
// the same second share this id; webhook_dedup_key adds the body hash to part them.
std::string webhook_delivery_id(const ServedRequest& request) {
  if (const std::string* id = delivery_header(request)) return *id;
  if (std::optional<std::string> signed_at = signature_timestamp(request)) return std::move(*signed_at);
  return digest::sha256_hex(request.body);
}

std::string webhook_dedup_key(const ServedRequest& request) {
  if (const std::string* id = delivery_header(request)) return *id;
  std::string key = digest::sha256_hex(request.body);
  if (std::optional<std::string> signed_at = signature_timestamp(request)) key = *signed_at + " " + key;
  return key;
}

ServedResponse handle_webhook_request(const ServedRequest& request, WebhookServer& server) {
  WebhookEvent event;
  std::string dedup_key;
  {
    // The lock covers the use of the subscription's secret and settings; the event and key are
    // copies that stay valid after it is released.
    std::lock_guard lock(server.mutex());
    auto it = server.paths().find(request.path);
    if (it == server.paths().end()) return received_answer();
    event = make_event(request, it->second);
    dedup_key = webhook_dedup_key(request);
  }
  // Comparing the optional with false is true only for a failed check; none, for a subscription
  // without a secret, passes.
  if (event.signature_valid == false) {
    diag::stderr_line(secrets::mask_secrets(fmt::format("Webhook: invalid or missing signature on {} from {}: refused (401)",
                                                        event.path, event.source_ip)));
    return invalid_signature_answer();
  }
  std::lock_guard lock(server.mutex());
  // The path may have been unsubscribed or taken over by another node in the meantime.
  auto it = server.paths().find(request.path);
  if (it == server.paths().end()) return received_answer();
  WebhookSubscription& sub = it->second;
  const auto now = std::chrono::steady_clock::now();
  if (sub.dedup_ttl_sec > 0 && !sub.dedup.empty()) {
    // Age is cut to whole seconds: with a limit of 60, an entry 59.9 seconds old counts as 59 and
    // stays, and at 60 it goes. Sweeping before the lookup keeps an expired key from marking a
    // call as a repeat.
    std::erase_if(sub.dedup, [&](const auto& entry) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.second).count();
      return static_cast<std::uint64_t>(age) >= sub.dedup_ttl_sec;
    });
    if (sub.dedup.contains(dedup_key)) return received_answer();
  }
  if (sub.queue.size() >= sub.max_buffer) {
    // Only the "error" policy tells the sender that the queue is full; policies other than that
    // and "drop_oldest" discard the new call.
    if (sub.overflow_policy == "error") return queue_full_answer();
    if (sub.overflow_policy != "drop_oldest") return received_answer();
    sub.queue.pop_front();
  }
  // Recorded only once the call is sure to be queued. A call answered with 503 leaves no key, so
  // its retry is not taken for a repeat.
  if (sub.dedup_ttl_sec > 0) sub.dedup[std::move(dedup_key)] = now;
  sub.queue.push_back(std::move(event));
  return received_answer();
}

}  // namespace velmora::connectors
