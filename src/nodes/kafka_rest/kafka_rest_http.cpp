#include "nodes/kafka_rest/kafka_rest.h"

#include <memory>

#include "base/secrets.h"
#include "connectors/http_auth.h"
#include "connectors/http_client.h"

namespace velmora::nodes::kafka_rest {
namespace {

// The proxy's credentials, written as the user info of its URL.
struct ProxyCredentials {
  connectors::UrlParts proxy;
  std::string authorization;  // empty: none
};

asio::awaitable<Result<RestAnswer>> send_on_client(std::shared_ptr<connectors::HttpClient> client,
                                                   std::shared_ptr<const ProxyCredentials> credentials, RestCall call) {
  // The proxy names its consumer instances by URLs of its own, without the user info: the
  // credentials go on every request to the proxy's host all the same.
  if (!credentials->authorization.empty()) {
    Result<connectors::UrlParts> target = connectors::url_parts(call.url);
    if (target && target->user.empty() && target->same_origin(credentials->proxy))
      call.headers.emplace_back("Authorization", credentials->authorization);
  }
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

Result<RestSend> http_rest_send(std::chrono::milliseconds timeout, std::string_view proxy_url) {
  connectors::HttpClientOptions options;
  options.timeout = timeout;
  // The client lives as long as a call that uses it, also a deletion sent after the body left.
  auto client = std::make_shared<connectors::HttpClient>(std::move(options));
  auto credentials = std::make_shared<ProxyCredentials>();
  if (Result<connectors::UrlParts> proxy = connectors::url_parts(proxy_url); proxy && !proxy->user.empty()) {
    secrets::register_secret(proxy->password);
    credentials->authorization = connectors::basic_credentials(proxy->user, proxy->password);
    credentials->proxy = std::move(*proxy);
  }
  return RestSend([client, credentials = std::shared_ptr<const ProxyCredentials>(std::move(credentials))](RestCall call) {
    return send_on_client(client, credentials, std::move(call));
  });
}

}  // namespace velmora::nodes::kafka_rest
