/*
 * Builds an FtpResource from a node's resource object, falling back to a default for each absent
 * member; the protocol is read first because the default port depends on it.
 */
#include "connectors/ftp_resource.h"

#include <string_view>

namespace velmora::connectors {

namespace {

// A missing object, a missing member and a value that does not convert all give nothing, so the
// caller needs just one fallback.
std::optional<std::uint64_t> resource_unsigned(const plan::NodeSpec& spec, std::string_view name) {
  if (!spec.resource().is_object()) return std::nullopt;
  auto it = spec.resource().find(name);
  if (it == spec.resource().end()) return std::nullopt;
  return plan::json_as_unsigned(*it);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

FtpResource read_ftp_resource(const plan::NodeSpec& spec) {
  FtpResource r;
  r.protocol = plan::read_resource_text(spec, "protocol", "sftp");
  // Both FTP forms start on port 21, since TLS is negotiated after connecting; any other text,
  // known or not, gets 22.
  std::uint16_t default_port = (r.protocol == "ftp" || r.protocol == "ftps") ? 21 : 22;
  r.user = plan::read_resource_text(spec, "user", "");
  if (r.user.empty()) r.user = plan::read_resource_text(spec, "username", "");
  r.password = non_empty(plan::read_resource_text(spec, "password", ""));
  r.key_path = non_empty(plan::read_resource_text(spec, "keyPath", ""));
  // Only the low 16 bits count, as a port field on the wire would keep them.
  r.port = static_cast<std::uint16_t>(resource_unsigned(spec, "port").value_or(default_port) & 0xFFFF);
  r.host = plan::read_resource_text(spec, "host", "localhost");
  r.auth_type = plan::read_resource_text(spec, "authType", "password");
  r.connect_timeout = plan::read_resource_connect_timeout(spec, 30);
  return r;
}

}  // namespace velmora::connectors
