#pragma once
// Intake of the calls that reach a receiver server: the subscription a path is registered
// with, the accepted call (WebhookEvent), and the answer to every request (signature check
// with the subscription's secret, delivery-id deduplication, queueing by overflow policy).
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "connectors/webhook_http.h"

namespace velmora::connectors {

struct WebhookEvent {
  std::string event_id;
  std::string event_type;
  std::string source_ip;
  std::string path;
  std::string received_at;
  json::Json payload;
  std::map<std::string, std::string> headers;
  std::optional<bool> signature_valid;  // none when the subscription has no secret
};

struct WebhookSubscription {
  std::string node_id;
  std::string hmac_secret;       // empty: no signature check
  std::string signature_header;  // lower-case
  std::string signature_algorithm;
  std::string overflow_policy;
  std::deque<WebhookEvent> queue;
  std::map<std::string, std::chrono::steady_clock::time_point> dedup;  // by webhook_dedup_key
  std::uint64_t dedup_ttl_sec = 0;
  std::uint64_t max_buffer = 1;
};

// What the listener's connections and the receiver nodes share: path → subscription.
class WebhookServer {
 public:
  std::mutex& mutex() { return mutex_; }
  std::map<std::string, WebhookSubscription>& paths() { return paths_; }

 private:
  std::mutex mutex_;
  std::map<std::string, WebhookSubscription> paths_;
};

// True when the signature header value (an optional "algo=" prefix, then hex digits of
// either case) is the HMAC of the body with the secret; "sha256" and "sha1" only. The
// comparison takes the same time wherever the bytes differ.
bool verify_webhook_signature(std::string_view header_value, std::string_view body, std::string_view secret,
                              std::string_view algorithm);

// The delivery id of a request: its delivery header, a Stripe-style "t=" piece, or the
// SHA-256 of the body.
std::string webhook_delivery_id(const ServedRequest& request);

// The key under which a request counts as a repeat: its delivery header, which names one
// delivery; otherwise the SHA-256 of the body, after the "t=" piece when there is one. A
// signature time alone is shared by every event signed in the same second, and would drop all
// but the first.
std::string webhook_dedup_key(const ServedRequest& request);

// The answer to one request on a receiver server.
ServedResponse handle_webhook_request(const ServedRequest& request, WebhookServer& server);

}  // namespace velmora::connectors
