/*
 * Answers status requests on one path with the current header map. start_responder_listener binds
 * the address and wraps the endpoint and the header source in a handler, which the listener calls
 * for each request and which passes a fresh map to handle_responder_request.
 */
#include "connectors/webhook_responder.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/json.h"
#include "base/text.h"

namespace velmora::connectors {

ServedResponse handle_responder_request(const ServedRequest& request, const ResponderEndpoint& endpoint,
                                      const ResponderHeaderMap& headers) {
  ServedResponse res;
  const std::string method = text::to_upper(request.method);
  // A wrong method gets the same 404 as a wrong path. The request's method is upper-cased first
  // because the configured ones are.
  if (request.path != endpoint.path ||
      std::find(endpoint.methods.begin(), endpoint.methods.end(), method) == endpoint.methods.end()) {
    res.status = 404;
    return res;
  }
  // HEAD is answered with 204, for which the response writer sends neither a body nor a length.
  res.status = method == "HEAD" ? 204 : 200;
  json::Json body = json::Json::object();
  for (const auto& [name, value] : headers) {
    // The writer would skip such an entry anyway; testing here keeps it out of the JSON body too.
    if (!is_http_token(name) || !is_safe_header_value(value)) continue;
    res.headers.emplace_back(name, value);
    body[name] = value;
  }
  if (method != "HEAD" && endpoint.expose_body) {
    res.headers.emplace_back("content-type", "application/json");
    res.body = json::to_compact(body);
  }
  return res;
}

std::optional<asio::ip::tcp::endpoint> start_responder_listener(const asio::ip::tcp::endpoint& address,
                                                                ResponderEndpoint endpoint,
                                                                ResponderHeaderSource headers,
                                                                runtime::OneshotReceiver<runtime::Unit> stop) {
  auto listener = HttpListener::bind(address);
  if (!listener) {
    diag::stderr_line(fmt::format("Responder: cannot listen: {}", listener.error()));
    return std::nullopt;
  }
  // The source is called inside the handler, so each answer shows the map of that moment.
  HttpHandler handler = [endpoint = std::move(endpoint), headers = std::move(headers)](const ServedRequest& request) {
    return handle_responder_request(request, endpoint, headers());
  };
  (*listener)->start(std::move(handler), nullptr, HttpLimits{}, std::move(stop));
  // The local pointer is dropped on return, but the accept loop holds its own.
  return (*listener)->local_endpoint();
}

}  // namespace velmora::connectors
