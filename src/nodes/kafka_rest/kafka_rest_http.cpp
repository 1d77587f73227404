#include "nodes/kafka_rest/kafka_rest.h"

#include <memory>

#include "connectors/http_client.h"

namespace velmora::nodes::kafka_rest {
namespace {

asio::awaitable<Result<RestAnswer>> send_on_client(std::shared_ptr<connectors::HttpClient> client, RestCall call) {
  connectors::HttpRequest request;
  request.method = std::move(call.method);
  request.url = std::move(call.url);
  for (auto& [name, value] : call.headers) request.headers.push_back({std::move(name), std::move(value)});
  request.body = std::move(call.body);
  auto sending = client->send(std::move(request));
  Result<connectors::HttpResponse> response = co_await std::move(sending);
  if (!response) co_return make_error(response.error());
  co_return RestAnswer{.status = response->status, .body = std::move(response->body)};
}

}  // namespace

Result<RestSend> http_rest_send(std::chrono::milliseconds timeout) {
  connectors::HttpClientOptions options;
  options.timeout = timeout;
  // The client lives as long as a call that uses it, also a deletion sent after the body left.
  auto client = std::make_shared<connectors::HttpClient>(std::move(options));
  return RestSend([client](RestCall call) { return send_on_client(client, std::move(call)); });
}

}  // namespace velmora::nodes::kafka_rest
