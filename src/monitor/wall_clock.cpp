/*
 * Reads the real-time clock as whole milliseconds, with 0 for a failed reading.
 */
#include "monitor/wall_clock.h"

#include <ctime>

namespace velmora::monitor {

std::uint64_t unix_time_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // The fraction is cut, not rounded: 2 s and 1999999 ns give 2001.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace velmora::monitor
