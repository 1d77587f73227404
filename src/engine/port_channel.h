#pragma once
// Rows on ports: the channel of rows behind an input port and the port maps of a node.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/basic_port_channel.h"
#include "plan/name_map.h"
#include "plan/row.h"

namespace velmora::engine {

// Rows an output nobody reads drops give their value lists to the pool that readers refill.
template <>
struct DroppedRows<plan::Row> {
  static void drop(std::vector<plan::Row>& rows, std::size_t first, std::size_t n);
};

// The channel of rows is compiled once, in port_channel.cpp, not in every file that sends.
extern template class detail::PortChannelState<plan::Row>;
extern template class BasicPortChannel<plan::Row>;

using PortChannel = BasicPortChannel<plan::Row>;
using PortSender = PortChannel::Sender;
using PortReceiver = PortChannel::Receiver;

// The rows a node hands to one output port in one call; consumed by the send.
using RowBatch = std::vector<plan::Row>;

// A node's ports by name. Iteration order is unspecified and nothing may rely on it.
using InputPorts = plan::NameMap<PortReceiver>;
using OutputPorts = plan::NameMap<PortSender>;

// Rows a node body takes from an input, or gathers for an output, at a time.
inline constexpr std::size_t kRowBatch = 256;

// Capacities in rows: an input port (and the channels of the same role), a bridge between
// lanes, and the placeholder of an input that has already ended.
inline constexpr std::size_t port_capacity = 1000;
inline constexpr std::size_t bridge_capacity = 5000;
inline constexpr std::size_t placeholder_capacity = 1;

// Sends the batch in chunks of min(capacity, rows left), each chunk entering whole. An empty
// batch succeeds at once, even when the receiver is gone; on PortClosed the rest is dropped.
inline asio::awaitable<SendStatus> send_batch(RowBatch batch, PortSender& sender) {
  return sender.send_batch(std::move(batch));
}

}  // namespace velmora::engine
