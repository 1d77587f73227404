#pragma once
// One row to one port, for the engine's own sends (relays, error rows): true when the row was
// queued, false when the receiving side is gone (the row is then dropped).
#include <utility>

#include <asio/awaitable.hpp>

#include "engine/port_channel.h"

namespace velmora::engine {

inline asio::awaitable<bool> send_row(PortSender& sender, plan::Row row) {
  auto closed = co_await sender.send(std::move(row));
  co_return !closed.has_value();
}

}  // namespace velmora::engine
