#pragma once
// Time stamps of events, journal lines and samples: whole milliseconds since the Unix epoch
// from the precise real-time clock.
#include <cstdint>

namespace velmora::monitor {

// A clock reading before 1970 gives 0.
std::uint64_t unix_time_ms();

}  // namespace velmora::monitor
