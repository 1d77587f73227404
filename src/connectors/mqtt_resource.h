#pragma once
// The broker connection settings of the MQTT nodes: the node's resource first, its own settings
// as fallback, then the defaults.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::connectors {

struct MqttResource {
  std::string host = "localhost";
  std::string client_id;  // never empty
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint64_t keep_alive = 60;       // seconds
  std::uint64_t connect_timeout = 10;  // seconds allowed for the broker's CONNACK
  std::uint16_t port = 1883;
  bool clean_session = true;
  bool use_tls = false;
};

// Missing values take their defaults; a client id not configured is "velmora_{ms}_{8 random hex
// digits}" with the time of this call. The only errors are TLS choices it does not know: a `useTls` other than
// "true"/"false", or a scheme other than mqtt, tcp, ws (plain) and mqtts, wss (TLS), since
// guessing would mean sending the credentials in clear.
Result<MqttResource> read_mqtt_resource(const plan::NodeSpec& spec);

}  // namespace velmora::connectors
