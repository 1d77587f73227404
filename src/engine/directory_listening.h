#pragma once
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/lane_session.h"
#include "engine/listening_session.h"

namespace velmora::engine {

// Runs one session of the lane per trigger until the token is cancelled or a session fails;
// the result is the last session's (an empty success when none ran).
asio::awaitable<Result<SessionNodeStats>> run_directory_listening(ListeningLane listening);

}  // namespace velmora::engine
