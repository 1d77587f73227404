#pragma once
// When a chunk whose first row arrives now is due to be written.
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/node_kit.h"

namespace velmora::nodes::sink_db {

// Now plus the flush interval; none without an interval, or when that instant lies beyond the
// clock's range (the chunk then waits for its size or the end of input).
inline std::optional<engine::NodeClock::time_point> flush_deadline(std::uint64_t interval_ms) {
  if (interval_ms == 0) return std::nullopt;
  const auto now = engine::NodeClock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(engine::NodeClock::time_point::max() - now);
  if (interval_ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(interval_ms);
}

}  // namespace velmora::nodes::sink_db
