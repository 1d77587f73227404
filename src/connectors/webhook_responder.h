#pragma once
// The listener of one webhook_responder: a status endpoint on one path whose answers carry the
// responder's current header map (and, when asked, the same map as a JSON body).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/webhook_http.h"

namespace velmora::connectors {

struct ResponderEndpoint {
  std::string path;
  std::vector<std::string> methods;  // upper-case
  bool expose_body = true;
};

using ResponderHeaderMap = std::map<std::string, std::string>;
// The header map as it is at the moment of a request.
using ResponderHeaderSource = std::function<ResponderHeaderMap()>;

// The answer to one request. Entries that are no valid header (a name that is not a token, a
// value holding CR, LF or NUL, as a row value may) are left out of the headers and the body.
ServedResponse handle_responder_request(const ServedRequest& request, const ResponderEndpoint& endpoint,
                                      const ResponderHeaderMap& headers);

// Binds the address and serves the endpoint until the stop signal. The address bound, or none
// when the bind failed (the reason then goes to standard error).
std::optional<asio::ip::tcp::endpoint> start_responder_listener(const asio::ip::tcp::endpoint& address,
                                                                ResponderEndpoint endpoint,
                                                                ResponderHeaderSource headers,
                                                                runtime::OneshotReceiver<runtime::Unit> stop);

}  // namespace velmora::connectors
