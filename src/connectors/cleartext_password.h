#pragma once
// The warning given when a password is about to cross the network in clear: a login over a
// connection without TLS (SMTP without security, LDAP without TLS, MQTT or STOMP over plain
// TCP, HTTP basic over http://) to a host that is not this machine's loopback. The connection
// still goes ahead as configured; the warning makes the exposure visible to whoever reads the
// run's panel and journal.
#include <optional>
#include <string>
#include <string_view>

#include "monitor/node_events.h"

namespace velmora::connectors {

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8, or ::1 (also in brackets, and
// an IPv4 loopback address mapped into IPv6). A name is not resolved: any other name counts as
// a remote host.
bool is_loopback_host(std::string_view host);

// The host of a URL whose scheme is http (also when the scheme is left out, as the HTTP client
// then uses http); none for any other scheme or a URL that does not parse.
std::optional<std::string> plain_http_host(std::string_view url);

// Publishes on the node's panel, at level "warn", that a password goes to the host without TLS,
// unless the host is a loopback address or this node has been warned already in this run. The
// line names the protocol and the host, never the password.
void warn_cleartext_password(const monitor::NodeEventSource& source, std::string_view protocol, std::string_view host);

}  // namespace velmora::connectors
