/*
 * Recognises hosts and URLs over which a password would travel unencrypted and reports each run
 * and node once. The host taken from a URL by plain_http_host can go straight into
 * warn_cleartext_password, because the loopback test accepts the bracketed IPv6 form that libcurl
 * returns. The set of nodes already warned is shared by the whole process and guarded by a mutex.
 */
#include "connectors/cleartext_password.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <asio/ip/address.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"

namespace velmora::connectors {
namespace {

struct WarnedNodes {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> run_and_node;
};

WarnedNodes& warned_nodes() {
  // Allocated once and never deleted, so a thread still running while static objects are destroyed
  // can use it.
  static WarnedNodes* warned = new WarnedNodes();
  return *warned;
}

// True the first time a (run, node) pair asks.
bool first_warning_of(const monitor::NodeEventSource& source) {
  WarnedNodes& warned = warned_nodes();
  std::lock_guard lock(warned.mutex);
  // Testing and inserting are one step under the lock, so of two threads asking for the same pair
  // just one gets true.
  return warned.run_and_node.emplace(source.run_id, source.node_id).second;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (text::iequals_ascii(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  // With the error code, a name that is no address gives false below instead of an exception.
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

std::optional<std::string> plain_http_host(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // Both start as null so that they can be freed below even when a lookup failed or was not
  // reached.
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      text::iequals_ascii(scheme, "http") && curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK)
    out = host;
  curl_free(scheme);
  curl_free(host);
  return out;
}

void warn_cleartext_password(const monitor::NodeEventSource& source, std::string_view protocol, std::string_view host) {
  // The loopback test comes first, so a local connection does not use up the node's one warning.
  if (is_loopback_host(host) || !first_warning_of(source)) return;
  monitor::emit_node_log(source, source.label, "warn", 0,
                         fmt::format("{}: password sent to {} without TLS — anyone on the network path can read it",
                                     protocol, host),
                         "panel");
}

}  // namespace velmora::connectors
