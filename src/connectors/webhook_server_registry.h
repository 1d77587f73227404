#pragma once
// The process-wide registry of named receiver servers. The first receiver node naming a
// server starts its listener; later ones share it and register their own paths. Servers are
// never removed: a server keeps listening, also without subscriptions, until the process ends.
// Lock order: the registry first, then a server's path map.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "connectors/webhook_intake.h"

namespace velmora::connectors {

// Starts the server under the name unless it runs already (then the address, port and
// whitelist given here play no part). A listener that cannot bind writes why on standard error
// and the server stays without traffic; only an unreadable address is an error.
Result<void> start_webhook_server(const std::string& name, const std::string& bind_host, std::uint16_t port,
                                  std::vector<std::string> ip_whitelist);

// Puts the subscription under its path, replacing (and discarding) one already there.
Result<void> subscribe_webhook_path(const std::string& name, const std::string& path, WebhookSubscription subscription);

// The oldest event queued for the node, with the number left in its queue.
std::optional<std::pair<WebhookEvent, std::size_t>> take_webhook_event(const std::string& name,
                                                                       const std::string& node_id);

// Removes every subscription of the node, with its queue.
void unsubscribe_webhook_node(const std::string& name, const std::string& node_id);

// The address the server's listener is bound to; none when the name is unknown or its bind failed.
std::optional<asio::ip::tcp::endpoint> webhook_server_endpoint(const std::string& name);
// Its port alone.
std::optional<std::uint16_t> webhook_server_port(const std::string& name);

// Whether the peer is admitted by the whitelist (empty, or holding "0.0.0.0", admits all).
bool webhook_peer_admitted(const std::vector<std::string>& whitelist, const std::string& peer_ip);
bool webhook_whitelist_admits_all(const std::vector<std::string>& whitelist);

}  // namespace velmora::connectors
