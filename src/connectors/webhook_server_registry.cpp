/*
 * Keeps a process-wide map of webhook servers by name; each lookup or change of that map happens
 * under its mutex. Starting a server binds a listener and hands it a peer filter and a handler,
 * which passes requests to handle_webhook_request together with that server's state. Receiver
 * nodes then put a subscription under a path, take events from its queue and finally remove what
 * they registered. A name must be started before a path can be subscribed, while taking from or
 * unsubscribing on an unknown name does nothing.
 */
#include "connectors/webhook_server_registry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "runtime/oneshot.h"

namespace velmora::connectors {
namespace {

struct ServerEntry {
  std::shared_ptr<WebhookServer> server;
  // Dropping it stops the listener; entries are never removed, so it lives as long as the process.
  std::shared_ptr<runtime::OneshotSender<runtime::Unit>> stop;
  // Stays empty when the bind failed, which is how webhook_server_endpoint tells such a server
  // from a listening one.
  std::optional<asio::ip::tcp::endpoint> bound;
};

struct ServerRegistry {
  std::mutex mutex;
  std::map<std::string, ServerEntry> servers;
};

ServerRegistry& server_registry() {
  // Allocated once and never deleted, so no static destructor tears the map down at process exit
  // while another thread may still be using it.
  static ServerRegistry* registry = new ServerRegistry();
  return *registry;
}

}  // namespace

bool webhook_whitelist_admits_all(const std::vector<std::string>& whitelist) {
  return whitelist.empty() || std::find(whitelist.begin(), whitelist.end(), "0.0.0.0") != whitelist.end();
}

bool webhook_peer_admitted(const std::vector<std::string>& whitelist, const std::string& peer_ip) {
  return webhook_whitelist_admits_all(whitelist) ||
         std::find(whitelist.begin(), whitelist.end(), peer_ip) != whitelist.end();
}

Result<void> start_webhook_server(const std::string& name, const std::string& bind_host, std::uint16_t port,
                                  std::vector<std::string> ip_whitelist) {
  ServerRegistry& registry = server_registry();
  std::lock_guard lock(registry.mutex);
  // The lock is held from this check to the emplace at the end, so two nodes starting the same
  // name at once cannot both bind.
  if (registry.servers.contains(name)) return {};
  auto endpoint = parse_bind_address(bind_host, port);
  // Returns before anything is registered, so the name stays free for a later call with a readable
  // address.
  if (!endpoint) return make_error(fmt::format("Invalid listen address: {}", endpoint.error()));
  const std::string address = fmt::format("{}:{}", bind_host, port);
  auto [stop_sender, stop_receiver] = runtime::make_oneshot<runtime::Unit>();
  ServerEntry entry{std::make_shared<WebhookServer>(),
                    std::make_shared<runtime::OneshotSender<runtime::Unit>>(std::move(stop_sender)), std::nullopt};
  auto listener = HttpListener::bind(*endpoint);
  if (!listener) {
    diag::stderr_line(fmt::format("Webhook: cannot listen on {}: {}", address, listener.error()));
  } else {
    // Asked of the listener instead of copied from the parsed endpoint, because a bind to port 0
    // gets its real port from the system.
    entry.bound = (*listener)->local_endpoint();
    diag::stderr_line(fmt::format("Webhook server listening on {}", endpoint_text(*entry.bound)));
    // The handler holds its own shared reference, so the server state lasts as long as the
    // listener can call it.
    std::shared_ptr<WebhookServer> server = entry.server;
    HttpHandler handler = [server](const ServedRequest& request) { return handle_webhook_request(request, *server); };
    PeerFilter filter = [whitelist = std::move(ip_whitelist)](const std::string& peer_ip) {
      if (webhook_peer_admitted(whitelist, peer_ip)) return true;
      diag::stderr_line(fmt::format("Webhook: IP {} not allowed", peer_ip));
      return false;
    };
    (*listener)->start(std::move(handler), std::move(filter), HttpLimits{}, std::move(stop_receiver));
  }
  // Reached after a failed bind too: the name then counts as started, subscriptions to it succeed,
  // and a later start does not try the bind again.
  registry.servers.emplace(name, std::move(entry));
  return {};
}

Result<void> subscribe_webhook_path(const std::string& name, const std::string& path, WebhookSubscription subscription) {
  ServerRegistry& registry = server_registry();
  // Copied now because the subscription is moved into the map before the log line needs the id.
  const std::string node_id = subscription.node_id;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.servers.find(name);
    if (it == registry.servers.end()) return make_error(fmt::format("Webhook server '{}' not started", name));
    WebhookServer& server = *it->second.server;
    // Declared outside the inner block so that a replaced subscription, with its queue, is
    // destroyed after the path lock is released.
    std::optional<WebhookSubscription> replaced;
    {
      std::lock_guard paths_lock(server.mutex());
      auto [slot, fresh] = server.paths().try_emplace(path);
      if (!fresh) replaced.emplace(std::move(slot->second));
      slot->second = std::move(subscription);
    }
  }
  diag::stderr_line(fmt::format("Webhook: {} registrato su {}", node_id, path));
  return {};
}

std::optional<std::pair<WebhookEvent, std::size_t>> take_webhook_event(const std::string& name,
                                                                       const std::string& node_id) {
  ServerRegistry& registry = server_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.servers.find(name);
  if (it == registry.servers.end()) return std::nullopt;
  WebhookServer& server = *it->second.server;
  std::lock_guard paths_lock(server.mutex());
  for (auto& [path, sub] : server.paths()) {
    if (sub.node_id != node_id) continue;
    if (sub.queue.empty()) return std::nullopt;
    WebhookEvent event = std::move(sub.queue.front());
    sub.queue.pop_front();
    // The count is read after the pop: with three events queued, the caller gets the oldest and
    // the number 2.
    return std::make_pair(std::move(event), sub.queue.size());
  }
  return std::nullopt;
}

void unsubscribe_webhook_node(const std::string& name, const std::string& node_id) {
  ServerRegistry& registry = server_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.servers.find(name);
  if (it == registry.servers.end()) return;
  WebhookServer& server = *it->second.server;
  std::lock_guard paths_lock(server.mutex());
  std::erase_if(server.paths(), [&](const auto& entry) { return entry.second.node_id == node_id; });
}

std::optional<asio::ip::tcp::endpoint> webhook_server_endpoint(const std::string& name) {
  ServerRegistry& registry = server_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.servers.find(name);
  if (it == registry.servers.end()) return std::nullopt;
  return it->second.bound;
}

std::optional<std::uint16_t> webhook_server_port(const std::string& name) {
  // Takes the registry mutex inside this call, so it must not be called with that mutex already
  // held.
  const std::optional<asio::ip::tcp::endpoint> bound = webhook_server_endpoint(name);
  if (!bound) return std::nullopt;
  return bound->port();
}

}  // namespace velmora::connectors
