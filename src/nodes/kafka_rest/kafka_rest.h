#pragma once
// What the two Kafka kinds share of the REST proxy's v2 interface: its content types, the
// base URL and path segments, and one exchange with the proxy as a function, so that the
// bodies speak to the proxy through the platform's HTTP client and the tests can stand in
// for it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"

namespace velmora::nodes::kafka_rest {

inline constexpr std::string_view kV2Type = "application/vnd.kafka.v2+json";
inline constexpr std::string_view kJsonRecordsType = "application/vnd.kafka.json.v2+json";
inline constexpr std::string_view kBinaryRecordsType = "application/vnd.kafka.binary.v2+json";

// The embedded format of keys and values: "json" exactly, anything else binary.
inline bool is_json_format(std::string_view setting) { return setting == "json"; }
inline std::string_view records_type(bool json_format) { return json_format ? kJsonRecordsType : kBinaryRecordsType; }

// The proxy URL setting with every trailing "/" removed.
std::string proxy_base_url(std::string_view setting);

// A topic or group name as one path segment of a proxy URL: Kafka allows group names (and the
// setting allows topic names) holding "/", "?" or blanks, which must not address another
// resource of the proxy.
std::string url_segment(std::string_view name);

// "Kafka is not available ..." text both kinds give when no proxy is configured.
inline constexpr std::string_view kNoProxyText =
    "Kafka is not available in this version (the native protocol is not implemented and no REST Proxy is configured)";

struct RestCall {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct RestAnswer {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// Publishes NodeFailed with the text as it is (the Kafka failure texts name the kind their
// own way) and gives it back as the node's failure.
Error fail_published(const engine::NodeContext& ctx, std::string text);

// One exchange with the proxy: its answer whatever the status, or why no answer came.
using RestSend = std::function<asio::awaitable<Result<RestAnswer>>(RestCall)>;

// The exchanges of one node run through one platform HTTP client, each bounded by `timeout`;
// or why the client could not be made. The user and password written in the proxy URL go on
// every request to the proxy's host, also to the instance URLs the proxy gives.
Result<RestSend> http_rest_send(std::chrono::milliseconds timeout, std::string_view proxy_url);

}  // namespace velmora::nodes::kafka_rest
