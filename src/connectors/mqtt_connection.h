#pragma once
// One MQTT 3.1.1 connection to a broker (plain TCP or TLS with the peer's certificate and name
// checked). The network side runs on a thread of the connection's own, from the first connect
// to the last write of the disconnect; what it sees reaches the owning task as events through
// an unbounded queue. Requests (subscribe, publish) are only queued by the caller, never sent
// from its thread. The connection never reconnects: a broken connection is one error event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/mqtt_resource.h"

namespace velmora::connectors {

struct MqttMessage {
  std::string topic;
  std::string payload;      // the bytes as received
  std::string received_at;  // UTC, RFC 3339
  int qos = 0;
  bool retain = false;
};

struct MqttEvent {
  enum class Kind { connack, message, published, subscribed, error };
  Kind kind = Kind::error;
  MqttMessage message;  // message
  int mid = 0;          // published: the id publish gave
  bool refused = false;  // subscribed: the broker refused the filter (return code 0x80)
  std::string error;    // error: the client's or the broker's text
};

class MqttConnection {
 public:
  // Starts connecting at once, on the connection's thread; the outcome comes as the first
  // connack or error event.
  static MqttConnection open(const MqttResource& resource);

  MqttConnection(MqttConnection&&) noexcept;
  MqttConnection& operator=(MqttConnection&&) noexcept;
  ~MqttConnection();

  // The next event. Cancellable; an event is only taken by a wait that completes.
  asio::awaitable<MqttEvent> next_event();
  // Queues a subscription (after the connack). Error: the client's text.
  Result<void> subscribe(std::string_view filter, int qos);
  // Queues a message (after the connack); gives the id its published event will carry.
  // Error: the client's text.
  Result<int> publish(std::string_view topic, std::string_view payload, int qos, bool retain);
  // Hands a disconnect to the connection's thread and lets it finish, waiting on the blocking
  // pool. Dropping a connection without it does the same on the calling thread.
  asio::awaitable<void> close();

  struct Link;

 private:
  explicit MqttConnection(std::unique_ptr<Link> link);
  std::unique_ptr<Link> link_;
};

// Waits for the broker's CONNACK for max(connect_timeout, 1) seconds, skipping other events.
// Errors: "MQTT: no answer from the broker within {} s", "MQTT connection failed: {}".
asio::awaitable<Result<void>> await_mqtt_connack(MqttConnection* connection, std::uint64_t connect_timeout);

// A topic filter the client would refuse to subscribe to: the client's reason.
std::optional<std::string> mqtt_filter_refusal(std::string_view filter);

}  // namespace velmora::connectors
