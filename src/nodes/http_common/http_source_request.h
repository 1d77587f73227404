#pragma once
// One complete HTTP exchange of the HTTP nodes (source_http, http_request, sink_http, each page
// of the page loop): the request built from the node's settings and a parameter row, its
// credentials, the attempts with their retries, a Digest answer or an OAuth2 renewal after
// HTTP 401, and the rows of the final answer. Any final status is a result; a call fails only
// when no answer came, nothing could be sent, or the answer cannot be read. Row values filling
// the settings' placeholders are written for where they land (see row_template.h).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connectors/http_client.h"
#include "engine/node_context.h"
#include "plan/node_spec.h"
#include "plan/row.h"
#include "nodes/http_common/row_template.h"

namespace velmora::nodes::http_common {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Built once per call, used for every attempt.
struct PreparedRequest {
  std::string method;
  std::string url;  // without the query pairs
  QueryPairs query_pairs;
  connectors::HttpHeaders headers;
  std::optional<std::string> body;
  std::optional<std::string> body_content_type;
  std::uint32_t retry_count = 0;
  std::uint64_t retry_delay_seconds = 5;
  std::vector<std::uint16_t> retry_codes;
  bool digest = false;
  std::optional<std::string> digest_answer;
  bool renewal_tried = false;
  std::uint32_t retries_made = 0;
  std::string last_failure;
};

// The request of one call; fails with the credential, base64 or method message.
asio::awaitable<Result<PreparedRequest>> prepare_http_request(std::optional<std::string> url_override,
                                                              QueryPairs extra_query, const plan::NodeSpec* spec,
                                                              plan::Row param);

// The final answer of a call and the URL it was sent to (query pairs included).
struct HttpExchange {
  connectors::HttpResponse response;
  std::uint64_t latency_ms = 0;  // from the start of the final attempt
  std::string url;
};

// The whole exchange up to the final answer. The URL override (the next page a server named)
// is used as given, without the configured or extra query pairs; the extra pairs follow the
// configured query parameters. Pointers must outlive the call.
asio::awaitable<Result<HttpExchange>> exchange_http_request(std::optional<std::string> url_override,
                                                           QueryPairs extra_query, const plan::NodeSpec* spec,
                                                           connectors::HttpClient* client, plan::Row param,
                                                           const engine::NodeContext* ctx);

// The rows of a final answer, or "response read: {}".
Result<std::vector<plan::Row>> http_exchange_rows(const plan::NodeSpec& spec, const HttpExchange& exchange);

// The exchange and the rows of its final answer.
asio::awaitable<Result<std::vector<plan::Row>>> send_http_source_request(std::optional<std::string> url_override,
                                                                         QueryPairs extra_query,
                                                                         const plan::NodeSpec* spec,
                                                                         connectors::HttpClient* client,
                                                                         plan::Row param,
                                                                         const engine::NodeContext* ctx);

// The row as a JSON object, one member per field in field order.
json::Json row_as_json_object(const plan::Row& row);

}  // namespace velmora::nodes::http_common
