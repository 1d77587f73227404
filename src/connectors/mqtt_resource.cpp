#include "connectors/mqtt_resource.h"

#include <string_view>

#include <fmt/format.h>

#include "base/uuid.h"
#include "base/wall_clock.h"

namespace velmora::connectors {

namespace {

// A resource member as an unsigned number; none when absent, unreadable or 0.
std::optional<std::uint64_t> mqtt_resource_count(const plan::NodeSpec& spec, std::string_view name) {
  if (!spec.resource().is_object()) return std::nullopt;
  auto it = spec.resource().find(name);
  if (it == spec.resource().end()) return std::nullopt;
  auto n = plan::json_as_unsigned(*it);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// The first of the resource members, then the node's setting, that is not empty. The setting
// is read in any case, so that it does not show as unused.
std::string mqtt_text(const plan::NodeSpec& spec, std::initializer_list<std::string_view> members,
                      std::string_view setting, std::string_view fallback) {
  std::string from_setting = plan::read_prop_text(spec, setting, fallback);
  for (std::string_view member : members) {
    std::string v = plan::read_resource_text(spec, member, "");
    if (!v.empty()) return v;
  }
  return from_setting;
}

std::optional<std::string> mqtt_optional(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<MqttResource> read_mqtt_resource(const plan::NodeSpec& spec) {
  MqttResource r;
  r.username = mqtt_optional(mqtt_text(spec, {"username", "user"}, "username", ""));
  r.password = mqtt_optional(mqtt_text(spec, {"password"}, "password", ""));
  r.client_id = mqtt_text(spec, {"clientId"}, "clientId", "");
  // Two runs started in the same millisecond must not share an id: the broker would drop the
  // first connection when the second one comes.
  if (r.client_id.empty()) r.client_id = fmt::format("velmora_{}_{}", wall_clock::unix_time_ms(), ids::random_hex(8));

  const std::string scheme = mqtt_text(spec, {"scheme"}, "scheme", "mqtt");
  const bool tls_scheme = scheme == "mqtts" || scheme == "wss";
  if (!tls_scheme && scheme != "mqtt" && scheme != "tcp" && scheme != "ws")
    return make_error(fmt::format("unknown MQTT scheme '{}' (use mqtt or mqtts)", scheme));
  const std::string use_tls = plan::read_resource_text(spec, "useTls", "");
  if (use_tls == "true") {
    r.use_tls = true;
  } else if (use_tls == "false") {
    r.use_tls = false;
  } else if (use_tls.empty()) {
    r.use_tls = tls_scheme;
  } else {
    return make_error(fmt::format("unknown useTls value '{}' (use true or false)", use_tls));
  }

  r.host = mqtt_text(spec, {"broker", "host"}, "host", "localhost");
  const std::uint64_t port_setting = plan::read_prop_unsigned(spec, "port", r.use_tls ? 8883 : 1883);
  // Only the low 16 bits count, as the port field of an address keeps them.
  r.port = static_cast<std::uint16_t>(mqtt_resource_count(spec, "port").value_or(port_setting) & 0xFFFF);
  const std::uint64_t keep_alive_setting = plan::read_prop_unsigned(spec, "keepAlive", 60);
  r.keep_alive = mqtt_resource_count(spec, "keepAlive").value_or(keep_alive_setting);
  r.clean_session = mqtt_text(spec, {"cleanSession"}, "cleanSession", "true") != "false";
  const std::uint64_t timeout_setting = plan::read_prop_unsigned(spec, "connectTimeout", 10);
  r.connect_timeout = mqtt_resource_count(spec, "connectTimeout").value_or(timeout_setting);
  return r;
}

}  // namespace velmora::connectors
