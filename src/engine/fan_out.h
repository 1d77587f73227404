#pragma once
// The fan-out of an output port with several edges, a detached task that ends when its input
// ends, and the drain standing in for an output nobody connected.
#include <cstddef>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/basic_port_channel.h"
#include "engine/port_channel.h"
#include "plan/row.h"
#include "runtime/task.h"

namespace velmora::engine {

// Rows moved per wake-up of a fan-out task.
inline constexpr std::size_t fan_out_chunk = 256;
// Capacity of a drain's channel.
inline constexpr std::size_t drain_capacity = 1000;

// Copies every row of the input to every sender, in input order: a copy per edge but the last,
// which gets the received rows themselves. PortClosed on an edge is ignored, the other edges
// go on. At end of input every sender is released, which ends the inputs they alone fed.
template <class T>
asio::awaitable<void> forward_rows(typename BasicPortChannel<T>::Receiver input,
                                   std::vector<typename BasicPortChannel<T>::Sender> senders) {
  std::vector<T> rows;
  std::vector<T> copy;
  rows.reserve(fan_out_chunk);
  for (;;) {
    auto receive = input.receive_many(rows, fan_out_chunk);
    std::size_t n = co_await std::move(receive);
    if (n == 0) break;
    for (std::size_t k = 0; k + 1 < senders.size(); ++k) {
      if (!senders[k]) continue;
      copy.assign(rows.begin(), rows.end());
      auto send = senders[k].send_rows(copy);
      (void)co_await std::move(send);
    }
    if (!senders.empty() && senders.back()) {
      auto send = senders.back().send_rows(rows);
      (void)co_await std::move(send);
    }
    rows.clear();
  }
  input.release();
  senders.clear();
}

// A sender whose rows are dropped as they are sent, on the sender's thread: an output nobody
// connected needs no task of its own to wake for every chunk.
template <class T = plan::Row>
typename BasicPortChannel<T>::Sender spawn_drain_channel() {
  return BasicPortChannel<T>::discarding(drain_capacity);
}

// Compiled once for rows, in port_channel.cpp.
extern template asio::awaitable<void> forward_rows<plan::Row>(PortReceiver, std::vector<PortSender>);
extern template PortSender spawn_drain_channel<plan::Row>();

}  // namespace velmora::engine
