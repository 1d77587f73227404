#pragma once
// A STOMP connection to a message broker: plain TCP, no heart-beats, no reconnection. A node
// body opens one for one short exchange (publishing a row, or one receive phase) and drops it
// when the exchange ends. Every wait is an Asio operation on the calling task, so a time limit
// or the run's termination cancels it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"
#include "connectors/stomp_frame.h"
#include "plan/node_spec.h"

namespace velmora::connectors {

struct StompResource {
  std::string host = "localhost";
  std::uint16_t port = 61613;
  std::string username;  // none configured: CONNECT carries no login
  std::string password;
  std::string vhost = "/";
};

// From the node's resource object when it has one, else from its props (host, port, username,
// password, vhost). The password is registered for masking.
StompResource read_stomp_resource(const plan::NodeSpec& spec);

class StompConnection {
 public:
  explicit StompConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  StompConnection(StompConnection&&) = default;
  StompConnection& operator=(StompConnection&&) = default;

  // The version the broker chose in CONNECTED; 1.0 before the handshake.
  StompVersion version() const { return version_; }

  // Writes every byte; the error is the system's text.
  asio::awaitable<Result<void>> write_frame(std::string bytes) { return write_stomp_frame(this, std::move(bytes)); }
  // The next frame; "STOMP read error: {}" or "connection closed by the broker".
  asio::awaitable<Result<StompFrame>> read_frame() { return read_stomp_frame(this); }
  // The answer to CONNECT, within 10 seconds.
  asio::awaitable<Result<void>> await_connected() { return await_stomp_connected(this); }

 private:
  static asio::awaitable<Result<void>> write_stomp_frame(StompConnection* c, std::string bytes);
  static asio::awaitable<Result<StompFrame>> read_stomp_frame(StompConnection* c);
  static asio::awaitable<Result<void>> await_stomp_connected(StompConnection* c);

  asio::ip::tcp::socket socket_;
  StompFrameDecoder decoder_;
  std::array<char, 8192> buffer_{};
  StompVersion version_ = StompVersion::v1_0;
};

// The producer and the consumer word a failed connect differently.
enum class StompSide { producer, consumer };

// Connects within 10 seconds, sends CONNECT (login and passcode only when a user is configured,
// client-id when one is given) and awaits CONNECTED. The error texts are the side's own.
asio::awaitable<Result<StompConnection>> connect_stomp(StompResource resource, std::optional<std::string> client_id,
                                                       StompSide side);

}  // namespace velmora::connectors
