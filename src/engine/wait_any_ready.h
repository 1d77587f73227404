#pragma once
// Waiting until any of several inputs has rows or has ended. A body that reads several inputs
// must not wait on one alone: one upstream node may feed several of them, and a wait on a
// single input could leave that node blocked on another's full channel. The losing waits are
// cancelled.
#include <cstddef>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/port_channel.h"

namespace velmora::engine {

// `inputs` must not be empty.
asio::awaitable<void> wait_any_ready(std::vector<PortReceiver*> inputs, std::size_t from = 0);

}  // namespace velmora::engine
